/*
 * Grows and frees untyped row storage through the strbuf allocation hooks, and builds on it a text
 * store and a table of earlier device counters. Growth may move the storage, so a text is kept by
 * offset. A reading calls begin, then take for each name it meets, then sweep.
 */
#include "core/tables.h"

#include <cstring>

#include "core/strbuf.h"
#include "io/parse.h"

namespace tv {

bool table_reserve(void** rows, uint32_t* cap, uint32_t need, size_t size) noexcept {
    if (need <= *cap) return true;
    // Capacity starts at 16 and doubles, unless more is needed at once: a need of 40 against 16
    // gives 40, not 32.
    uint64_t grown = *cap ? uint64_t{*cap} * 2 : 16;
    if (grown < need) grown = need;
    if (grown > UINT32_MAX) return false;
    void* p = strbuf_alloc_hooks().realloc(*rows, grown * size);
    if (!p) return false;
    *rows = p;
    *cap = static_cast<uint32_t>(grown);
    return true;
}

void table_free(void** rows, uint32_t* cap) noexcept {
    if (*rows) strbuf_alloc_hooks().release(*rows);
    *rows = nullptr;
    *cap = 0;
}

uint32_t text_arena::add(const char* text, size_t n) noexcept {
    // Keeps len + n + 1 within 32 bits, and no valid offset can equal the failure value.
    if (n >= UINT32_MAX - len) return UINT32_MAX;
    void* p = data;
    if (!table_reserve(&p, &cap, len + static_cast<uint32_t>(n) + 1, 1)) return UINT32_MAX;
    data = static_cast<char*>(p);
    uint32_t at_offset = len;
    std::memcpy(data + len, text, n);
    data[len + n] = '\0';
    len += static_cast<uint32_t>(n) + 1;
    return at_offset;
}

void text_arena::release() noexcept {
    void* p = data;
    table_free(&p, &cap);
    data = nullptr;
    len = 0;
}

void prev_readings::begin() noexcept {
    for (uint32_t i = 0; i < table_.count; ++i) table_.rows[i].seen = false;
}

prev_reading* prev_readings::take(const char* name, bool* had) noexcept {
    for (uint32_t i = 0; i < table_.count; ++i) {
        prev_reading& e = table_.rows[i];
        if (std::strcmp(e.name, name) == 0) {
            *had = !e.seen;  // a name listed twice in one reading has no earlier counters
            e.seen = true;
            return &e;
        }
    }
    *had = false;
    // The push may move the rows, so an entry returned by an earlier take must not be used after
    // it.
    prev_reading* e = table_.push();
    if (!e) return nullptr;
    io::copy_text(e->name, sizeof e->name, name);
    e->seen = true;
    return e;
}

void prev_readings::sweep() noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < table_.count; ++i) {
        if (!table_.rows[i].seen) continue;
        // With the middle one of three rows unseen, row 2 moves to slot 1 and the count becomes 2.
        if (kept != i) table_.rows[kept] = table_.rows[i];
        ++kept;
    }
    table_.count = kept;
}

}  // namespace tv
