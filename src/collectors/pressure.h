// Pressure stall information: the files of /proc/pressure and the
// *.pressure files of a v2 cgroup share one format and one JSON shape.
#pragma once

#include <cstdint>

#include "core/strbuf.h"

namespace tv {

struct pressure_line {
    bool have;
    double avg[3];  // avg10, avg60, avg300: percent of time stalled
    uint64_t total_us;
};

struct pressure_reading {
    bool have;  // the file could be read
    pressure_line some, full;
};

// Reads one pressure file ("some" and, where the kernel gives it, "full").
void read_pressure(const char* path, pressure_reading* r) noexcept;

// {"cpu":...,"memory":...,"io":...} from the three readings in that order,
// each null when its file could not be read; null when none could.
void write_pressure_set(strbuf* b, const pressure_reading r[3]) noexcept;

class Exposition;
// The metrics families of the stall totals of /proc/pressure.
void write_pressure_metrics(Exposition& e) noexcept;

}  // namespace tv
