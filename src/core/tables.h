// Tables of texts and of named devices' previous readings, on the one
// growable array; kept until cleanup, so a steady machine allocates nothing
// per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/table.h"
#include "core/window.h"

namespace tv {

// NUL-terminated texts stored one after another; a text is known by its offset.
struct text_arena {
    heap_table<char, hooked_heap> bytes;  // count: the length in use

    // Offset of a copy of the n bytes of text, or UINT32_MAX when it could not grow.
    uint32_t add(const char* text, size_t n) noexcept;
    const char* at(uint32_t offset) const noexcept { return bytes.data + offset; }
    void clear() noexcept { bytes.clear(); }
    void release() noexcept { bytes.release(); }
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
    heap_table<prev_reading, hooked_heap> table_;
};

}  // namespace tv
