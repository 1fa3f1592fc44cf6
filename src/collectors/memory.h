#pragma once
#include "core/strbuf.h"
#include "core/window.h"
#include "telvar.h"

void serialize_mem(strbuf* b, const telvar_mem_t* mem) noexcept;


namespace tv {

// Reads the figures and writes the memory detail document, with swap rates
// over the rate window of the reading that clock times.
void write_memory_detail(strbuf* b, const reading_clock& clock) noexcept;
// The first reading of the swap counters at initialisation, and their release.
void memory_detail_prime() noexcept;
void memory_detail_release() noexcept;


class Exposition;
// The metrics families of meminfo's figures in bytes and the swap traffic
// since boot, read without touching the document's own readings.
void write_memory_metrics(Exposition& e) noexcept;
}  // namespace tv

namespace tv {
// The library's record of memory: telvar_memory and the snapshot write it, the
// process views take the total from it.
extern telvar_mem_t s_mem;
}  // namespace tv
