#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_mem(strbuf* b, const telvar_mem_t* mem) noexcept;


namespace tv {

// The first reading of the swap counters at initialisation, and their release.
void memory_detail_prime() noexcept;
void memory_detail_release() noexcept;

}  // namespace tv
