// The system clock: the time, the local time zone's offset, and the clock
// sources the kernel can use and uses.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_clock_metrics(Exposition& e) noexcept;
void clock_release() noexcept;  // the listing's table (telvar_cleanup)

}  // namespace tv
