/*
 * Texts are appended and addressed by offset; named readings are found by linear search, and one
 * reading runs begin, take per device, then sweep, which drops entries left unseen.
 */
#include "core/tables.h"

#include <cstring>

#include "io/parse.h"

namespace tv {

uint32_t text_arena::add(const char* text, size_t n) noexcept {
    uint32_t len = bytes.count;
    // Keeps the sums below from wrapping and UINT32_MAX free to mean failure.
    if (n >= UINT32_MAX - len) return UINT32_MAX;
    if (!bytes.reserve(int64_t{len} + static_cast<int64_t>(n) + 1)) return UINT32_MAX;
    std::memcpy(bytes.data + len, text, n);
    bytes.data[len + n] = '\0';
    bytes.count = len + static_cast<uint32_t>(n) + 1;
    return len;
}

void prev_readings::begin() noexcept {
    for (uint32_t i = 0; i < table_.count; ++i) table_.data[i].seen = false;
}

prev_reading* prev_readings::take(const char* name, bool* had) noexcept {
    for (uint32_t i = 0; i < table_.count; ++i) {
        prev_reading& e = table_.data[i];
        if (std::strcmp(e.name, name) == 0) {
            *had = !e.seen;  // a name listed twice in one reading has no earlier counters
            e.seen = true;
            return &e;
        }
    }
    *had = false;
    // Growth may move the array, so pointers from earlier takes can go stale here.
    prev_reading* e = table_.push();
    if (!e) return nullptr;
    io::copy_text(e->name, sizeof e->name, name);
    e->seen = true;
    return e;
}

void prev_readings::sweep() noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < table_.count; ++i) {
        if (!table_.data[i].seen) continue;
        // Survivors close gaps in order: if only entry 1 of three is unseen, entry 2 moves there.
        if (kept != i) table_.data[kept] = table_.data[i];
        ++kept;
    }
    table_.count = kept;
}

}  // namespace tv
