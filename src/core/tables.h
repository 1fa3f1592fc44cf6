// Lists built on the library's heap tables for the added areas: records
// appended one by one, texts stored one after another, and the counters of
// named devices at the previous reading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/table.h"

namespace tv {

// The records of one reading, appended in order; the storage is kept for the
// next reading. Declared at namespace scope, it starts empty.
template <class T>
struct record_list {
    heap_table<T> table;
    uint32_t count;

    T* rows() noexcept { return table.data; }
    const T* rows() const noexcept { return table.data; }
    // A new zeroed record at the end, or null when the table could not grow.
    T* push() noexcept {
        if (count >= INT32_MAX || !table.reserve(static_cast<int32_t>(count + 1), 16))
            return nullptr;
        T* e = &table.data[count++];
        *e = T{};
        return e;
    }
    void clear() noexcept { count = 0; }
    void release() noexcept {
        table.release();
        count = 0;
    }
};

// NUL-terminated texts stored one after another; a text is known by its offset.
struct text_arena {
    heap_table<char> table;
    uint32_t len;

    // Offset of a copy of the n bytes of text, or UINT32_MAX when it could not grow.
    uint32_t add(const char* text, size_t n) noexcept;
    const char* at(uint32_t offset) const noexcept { return table.data + offset; }
    void clear() noexcept { len = 0; }
    void release() noexcept {
        table.release();
        len = 0;
    }
};

// The counters of each named device at the previous reading. A reading marks
// the names it meets; sweep then drops the names the kernel no longer lists,
// so devices that come and go (veth pairs, hot-plugged disks) leave no trace.
struct prev_reading {
    char name[64];
    uint64_t c[8];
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
    void release() noexcept { list_.release(); }

private:
    record_list<prev_reading> list_;
};

}  // namespace tv
