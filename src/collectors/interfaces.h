// Every network interface: addresses, link attributes, counters and rates.
#pragma once

#include "core/strbuf.h"
#include "core/window.h"

namespace tv {

// Reads every interface and writes the document; rates cover the rate window
// (see core/window.h). False when /sys/class/net cannot be read.
bool write_interfaces(strbuf* b, const reading_clock& clock) noexcept;

// The hooks of the hook table: the first reading at init, the tables at cleanup.
void interfaces_prime() noexcept;
void interfaces_release() noexcept;


class Exposition;
// The metrics families of the counters since boot of every interface, read
// without touching the rates.
void write_interface_metrics(Exposition& e) noexcept;
}  // namespace tv
