// Whether SELinux is on, and in which mode.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_selinux_metrics(Exposition& e) noexcept;

}  // namespace tv
