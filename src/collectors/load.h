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


class Exposition;
// The metrics families of /proc/stat (CPU seconds by CPU and mode, the event
// counters, tasks, boot time) and of the load averages, read on their own so
// the document's rate window stays as it was.
void write_stat_metrics(Exposition& e) noexcept;
void write_load_metrics(Exposition& e) noexcept;
}  // namespace tv
