#pragma once

#include <cstdint>
#include "core/strbuf.h"
#include "core/window.h"

namespace tv {

// Reads the figures and writes the load document, with rates and shares over
// the rate window of the reading that clock times.
void write_load(strbuf* b, const reading_clock& clock) noexcept;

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
