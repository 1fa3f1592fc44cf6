// The kernel's names (uname) as an info family.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_uname_metrics(Exposition& e) noexcept;

}  // namespace tv
