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


class Exposition;
// The metrics families of the counters since boot of every device the
// document lists, read without touching its rates.
void write_block_device_metrics(Exposition& e) noexcept;
}  // namespace tv
