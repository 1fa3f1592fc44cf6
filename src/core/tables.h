// Heap tables of the added areas. They grow only when the machine holds more
// items than at any reading before and are kept until cleanup, so a steady
// machine allocates nothing per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/window.h"

namespace tv {

// Makes room for at least need elements of size bytes in *rows (capacity
// *cap); false when the storage could not grow, the table keeping what it had.
bool table_reserve(void** rows, uint32_t* cap, uint32_t need, size_t size) noexcept;
void table_free(void** rows, uint32_t* cap) noexcept;

// A growable list of plain records with its count, emptied for each reading.
template <class T>
struct record_list {
    T* rows = nullptr;
    uint32_t count = 0;
    uint32_t cap = 0;

    // A new zeroed element at the end, or null when the table could not grow.
    T* push() noexcept {
        void* p = rows;
        if (!table_reserve(&p, &cap, count + 1, sizeof(T))) return nullptr;
        rows = static_cast<T*>(p);
        T* e = &rows[count++];
        *e = T{};
        return e;
    }
    void clear() noexcept { count = 0; }
    void release() noexcept {
        void* p = rows;
        table_free(&p, &cap);
        rows = nullptr;
        count = 0;
    }
};

// NUL-terminated texts stored one after another; a text is known by its offset.
struct text_arena {
    char* data = nullptr;
    uint32_t len = 0;
    uint32_t cap = 0;

    // Offset of a copy of the n bytes of text, or UINT32_MAX when it could not grow.
    uint32_t add(const char* text, size_t n) noexcept;
    const char* at(uint32_t offset) const noexcept { return data + offset; }
    void clear() noexcept { len = 0; }
    void release() noexcept;
};

// The counters of each named device, latest reading and base (the rate
// window). A reading marks the names it meets; sweep then drops the names the
// kernel no longer lists, so devices that come and go (veth pairs,
// hot-plugged disks) leave no trace.
struct prev_reading {
    char name[64];
    reading_window<counters<8>> w;
    bool seen;
};

class prev_readings {
public:
    void begin() noexcept;
    // The entry of name, marked seen; *had tells whether it holds counters of
    // an earlier reading (false: a new entry, zeroed). Null when it could not
    // be added; the device then has no rates.
    prev_reading* take(const char* name, bool* had) noexcept;
    void sweep() noexcept;
    void release() noexcept { table_.release(); }

private:
    record_list<prev_reading> table_;
};

}  // namespace tv
