#include "core/tables.h"

#include <cstring>

#include "io/parse.h"

namespace tv {

uint32_t text_arena::add(const char* text, size_t n) noexcept {
    if (n >= static_cast<size_t>(INT32_MAX) - len) return UINT32_MAX;
    if (!table.reserve(static_cast<int32_t>(len + n + 1), 4096)) return UINT32_MAX;
    uint32_t offset = len;
    std::memcpy(table.data + len, text, n);
    table.data[len + n] = '\0';
    len += static_cast<uint32_t>(n) + 1;
    return offset;
}

void prev_readings::begin() noexcept {
    for (uint32_t i = 0; i < list_.count; ++i) list_.rows()[i].seen = false;
}

prev_reading* prev_readings::take(const char* name, bool* had) noexcept {
    for (uint32_t i = 0; i < list_.count; ++i) {
        prev_reading& e = list_.rows()[i];
        if (std::strcmp(e.name, name) == 0) {
            *had = !e.seen;  // a name listed twice in one reading has no earlier counters
            e.seen = true;
            return &e;
        }
    }
    *had = false;
    prev_reading* e = list_.push();
    if (!e) return nullptr;
    io::copy_text(e->name, sizeof e->name, name);
    e->seen = true;
    return e;
}

void prev_readings::sweep() noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list_.count; ++i) {
        if (!list_.rows()[i].seen) continue;
        if (kept != i) list_.rows()[kept] = list_.rows()[i];
        ++kept;
    }
    list_.count = kept;
}

}  // namespace tv
