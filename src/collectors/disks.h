#pragma once
#include <cstdint>

#include "core/strbuf.h"
#include "telvar.h"

// The counters of one named device (disk) or interface (network) at the last
// collection that saw it; rates are the difference to the next reading.
struct io_prev_t {
    char name[64];
    uint64_t in_bytes;   // read (disk) or received (interface)
    uint64_t out_bytes;  // written (disk) or transmitted (interface)
};

void serialize_disks(strbuf* b, const telvar_disk_t* disks, int count) noexcept;

namespace tv {

// Index of the first of the count entries named name, or -1.
int io_prev_find(const io_prev_t* table, int count, const char* name) noexcept;

// Appends an entry when there is room; its index, or -1 when the table is full.
int io_prev_append(io_prev_t* table, int* count, int capacity, const char* name,
                   uint64_t in_bytes, uint64_t out_bytes) noexcept;

// Keeps, in order, only the entries whose flag in seen is set; returns the new
// count. Run after a whole counter file was read, so names the kernel no longer
// lists (removed devices, short-lived interfaces) free their places.
int io_prev_keep_seen(io_prev_t* table, int count, const bool* seen) noexcept;

// Turns the octal escapes of the mount tables (blank, tab, newline and
// backslash in paths) back into the characters, in place.
void decode_mount_escapes(char* s) noexcept;

// diff / elapsed truncated toward zero, saturating at the top of the range.
uint64_t bytes_per_sec(uint64_t diff, double elapsed) noexcept;

}  // namespace tv
