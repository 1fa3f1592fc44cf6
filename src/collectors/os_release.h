// The operating system's release file (os-release) as an info family and its
// version as a number.
#pragma once

#include <cstddef>

#include "core/exposition.h"

namespace tv {

void write_os_release_metrics(Exposition& e) noexcept;

// The value of an os-release line after its '=': quotes taken off and, in
// double quotes, backslash escapes undone; at most cap - 1 bytes.
void os_release_value(const char* text, char* out, size_t cap) noexcept;

}  // namespace tv
