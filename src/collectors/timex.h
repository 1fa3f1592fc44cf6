// The kernel clock's discipline (adjtimex, read only) as metric families:
// offset, frequency, error bounds, status and the pulse-per-second figures.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_timex_metrics(Exposition& e) noexcept;

}  // namespace tv
