#pragma once
#include <cstdint>

#include "telvar.h"

namespace tv {
// Puts into order the indices of the min(count, want) busiest records, in the
// order cmp_proc_cpu gives (higher share first, then lower pid).
int snapshot_busiest(const telvar_proc_t* procs, int count, int want, uint16_t* order) noexcept;
}
