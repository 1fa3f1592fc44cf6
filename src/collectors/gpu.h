#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_gpu(strbuf* b, const telvar_gpu_t* gpu) noexcept;
