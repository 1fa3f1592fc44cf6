#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_mem(strbuf* b, const telvar_mem_t* mem) noexcept;


namespace tv {

// Reads the figures and writes the memory detail document, with swap rates
// over elapsed seconds since the previous reading, which it replaces.
void write_memory_detail(strbuf* b, double elapsed) noexcept;
// The first reading of the swap counters at initialisation, and their release.
void memory_detail_prime() noexcept;
void memory_detail_release() noexcept;

}  // namespace tv
