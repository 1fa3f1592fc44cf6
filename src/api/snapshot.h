#pragma once
#include <cstdint>

#include "telvar.h"

namespace tv {
// Puts into order the positions of the min(count, want) busiest of the first
// count records of s_procs, in the order cmp_proc_cpu gives (higher share
// first, then lower pid), and returns how many. Call with s_mutex held.
int32_t snapshot_busiest(int32_t count, int32_t want, int32_t* order) noexcept;
}
