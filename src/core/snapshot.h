#pragma once
#include <cstdint>

#include "telvar.h"

namespace tv {
// Puts into order the positions of the min(count, want) busiest of the first
// count records of s_procs, in the order cmp_proc_cpu gives (higher share
// first, then lower pid), and returns how many. Call with s_mutex held.
int snapshot_busiest(int count, int want, uint16_t* order) noexcept;
}
