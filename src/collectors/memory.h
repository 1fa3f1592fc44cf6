#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_mem(strbuf* b, const telvar_mem_t* mem) noexcept;

