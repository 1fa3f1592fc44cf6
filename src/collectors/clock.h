// The system clock: the time, the local time zone's offset, and the clock
// sources the kernel can use and uses.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_clock_metrics(Exposition& e) noexcept;

}  // namespace tv
