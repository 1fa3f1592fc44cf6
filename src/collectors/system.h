/*
 * Declares the writer of a system record into an output buffer.
 */
#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_sys(strbuf* b, const telvar_system_t* sys) noexcept;
