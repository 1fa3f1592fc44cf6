#pragma once

#include <cstdint>
#include "core/strbuf.h"

namespace tv {

// Reads the figures and writes the load document, with rates over elapsed
// seconds since the previous reading, which it replaces.
void write_load(strbuf* b, double elapsed) noexcept;

// The first reading of the CPU counters at initialisation, and their release.
void load_prime() noexcept;
void load_release() noexcept;


// For the metrics exposition, read without touching the query's own readings.
// The three load averages; false without /proc/loadavg.
bool read_load_averages(double out[3]) noexcept;
// The stall totals of /proc/pressure/<resource> in microseconds.
struct stall_totals {
    bool some, full;  // which lines the kernel gave
    uint64_t some_us, full_us;
};
bool read_stall_totals(const char* resource, stall_totals* out) noexcept;
}  // namespace tv
