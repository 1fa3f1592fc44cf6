#pragma once

#include "core/strbuf.h"

namespace tv {

// Reads the figures and writes the load document, with rates over elapsed
// seconds since the previous reading, which it replaces.
void write_load(strbuf* b, double elapsed) noexcept;

// The first reading of the CPU counters at initialisation, and their release.
void load_prime() noexcept;
void load_release() noexcept;

}  // namespace tv
