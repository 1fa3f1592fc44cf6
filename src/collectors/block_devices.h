// Every disk and partition: size, flags, I/O counters, rates and latency.
#pragma once

#include "core/strbuf.h"

namespace tv {

// Reads /proc/diskstats and writes the document; rates cover elapsed seconds
// since the previous reading. False when /proc/diskstats cannot be read.
bool write_block_devices(strbuf* b, double elapsed) noexcept;

// The hooks of the hook table: the first reading at init, the tables at cleanup.
void block_devices_prime() noexcept;
void block_devices_release() noexcept;

}  // namespace tv
