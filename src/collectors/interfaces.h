// Every network interface: addresses, link attributes, counters and rates.
#pragma once

#include "core/strbuf.h"

namespace tv {

// Reads every interface and writes the document; rates cover elapsed seconds
// since the previous reading. False when /sys/class/net cannot be read.
bool write_interfaces(strbuf* b, double elapsed) noexcept;

// The hooks of the hook table: the first reading at init, the tables at cleanup.
void interfaces_prime() noexcept;
void interfaces_release() noexcept;

}  // namespace tv
