// Every disk and partition: size, flags, I/O counters, rates and latency.
#pragma once

#include "core/strbuf.h"
#include "core/window.h"

namespace tv {

// Reads /proc/diskstats and writes the document; rates cover the rate window
// (see core/window.h). False when /proc/diskstats cannot be read.
bool write_block_devices(strbuf* b, const reading_clock& clock) noexcept;

// The hooks of the hook table: the first reading at init, the tables at cleanup.
void block_devices_prime() noexcept;
void block_devices_release() noexcept;


// For the metrics exposition: the counters since boot of every device the
// document lists, read without touching its rates. c: reads, writes, sectors
// read, sectors written, read ms, write ms, io ms, in flight. False when
// /proc/diskstats cannot be read.
bool visit_block_counters(void (*visit)(void* ctx, const char* name, const uint64_t* c),
                          void* ctx) noexcept;
}  // namespace tv
