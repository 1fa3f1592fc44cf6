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


// For the metrics exposition: meminfo's figures in bytes and the swap traffic
// since boot, read without touching the query's own readings; kAbsent where
// the kernel does not give one. False without /proc/meminfo.
constexpr uint64_t kAbsent = UINT64_MAX;
struct memory_figures {
    uint64_t total, free, available, buffers, cached, shared, slab, dirty, writeback, committed,
        commit_limit, swap_total, swap_free, swap_in_bytes, swap_out_bytes;
};
bool read_memory_figures(memory_figures* out) noexcept;
}  // namespace tv
