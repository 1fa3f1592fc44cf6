// The paging, swapping and out-of-memory counters of /proc/vmstat as metric
// families: the fields the node exporter shows by default (oom_kill, pgpg*,
// pswp*, the page faults), untyped there as it writes them, counters here.
#pragma once

#include <cstddef>

#include "core/exposition.h"

namespace tv {

void write_vmstat_metrics(Exposition& e) noexcept;

// Whether the node exporter shows the field by default.
bool vmstat_field_shown(const char* name, size_t len) noexcept;

}  // namespace tv
