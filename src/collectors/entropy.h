// The kernel's random pool: bits of entropy available and the pool's size.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_entropy_metrics(Exposition& e) noexcept;

}  // namespace tv
