#pragma once
#include <cstdint>

#include "core/strbuf.h"
#include "core/window.h"
#include "telvar.h"

// The byte counters of one named device (disk) or interface (network): read
// (received) and written (transmitted), latest reading and its base.
struct io_prev_t {
    char name[64];
    tv::counter_window<2> io;
};

void serialize_disks(strbuf* b, const telvar_disk_t* disks, int count) noexcept;

namespace tv {

// Index of the first of the count entries named name, or -1.
int io_prev_find(const io_prev_t* table, int count, const char* name) noexcept;

// Appends an entry without a reading when there is room; its index, or -1
// when the table is full.
int io_prev_append(io_prev_t* table, int* count, int capacity, const char* name) noexcept;

// Keeps, in order, only the entries whose flag in seen is set; returns the new
// count. Run after a whole counter file was read, so names the kernel no longer
// lists (removed devices, short-lived interfaces) free their places.
int io_prev_keep_seen(io_prev_t* table, int count, const bool* seen) noexcept;

// Turns the octal escapes of the mount tables (blank, tab, newline and
// backslash in paths) back into the characters, in place.
void decode_mount_escapes(char* s) noexcept;

// diff / elapsed truncated toward zero, saturating at the top of the range.
uint64_t bytes_per_sec(uint64_t diff, double elapsed) noexcept;

// The byte rates (in, out) of a new reading over the entry's rate window;
// a rate without a reading to measure from, or whose counter went back,
// stays as it is. Says which were set: bit 0 in, bit 1 out.
unsigned io_rates(io_prev_t* e, const reading_clock& clock, uint64_t in_bytes,
                  uint64_t out_bytes, uint64_t* in_sec, uint64_t* out_sec) noexcept;

// The collectors with the reading timed by clock.
int collect_disks(telvar_disk_t* records, int* out_count, int capacity,
                  const reading_clock& clock) noexcept;
int collect_network(telvar_net_t* records, int* out_count, int capacity,
                    const reading_clock& clock) noexcept;

}  // namespace tv

namespace tv {
// The library's records of the disks: telvar_disks and the snapshot write them.
extern telvar_disk_t s_disks[TELVAR_MAX_DISKS];
extern int s_disks_count;
}  // namespace tv
