// The registry of every area: its fixed output buffer, its reading at
// initialisation, and what it keeps between calls (previous readings, heap
// tables, a loaded library) to drop at cleanup.
#pragma once

#include "core/window.h"

namespace tv {

// Under the library mutex, at telvar_init: sets up the fixed output buffers,
// then takes every area's first reading, so the first query already has
// rates.
void setup_every_area() noexcept;
// Under the library mutex, at telvar_cleanup: frees every area's buffer and
// drops what it keeps, in one pass over the registry.
void release_every_area() noexcept;

// Runs the collectors of the snapshot's areas in order on the library's
// records at one instant of the clock (initialisation, whose reading primes
// every rate window, and the snapshot); of the costly process fields
// (kFieldCommand...) the walk reads proc_fields.
void collect_every_area(const reading_clock& clock, unsigned proc_fields) noexcept;

}  // namespace tv
