#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_gpu(strbuf* b, const telvar_gpu_t* gpu) noexcept;
// Shuts down and unloads the NVIDIA management library if a reading loaded
// it (telvar_cleanup); the next reading loads it again.
void gpu_release() noexcept;

namespace tv {
// The library's record of the GPU: telvar_gpu and the snapshot write it.
extern telvar_gpu_t s_gpu;
}  // namespace tv
