// The error slot for a message whose kind comes from a system call's errno
// rather than from its opening words (see telvar_last_error_code).
#pragma once

#include <cstdint>

#include "telvar.h"

namespace tv {

// The kind an errno stands for: ESRCH no process, EPERM and EACCES
// permission, EINVAL invalid argument, ENOMEM memory, any other I/O.
int32_t error_code_of_errno(int err) noexcept;

// Writes a printf-style message with the kind errno err stands for.
void set_error_errno(int err, const char* fmt, ...) noexcept TELVAR_PRINTF(2, 3);

}  // namespace tv
