#pragma once
#include "core/strbuf.h"
#include "core/window.h"
#include "telvar.h"

void serialize_cpu(strbuf* b, const telvar_cpu_t* cpu) noexcept;

namespace tv {
// Drops what telvar_collect_cpu keeps of the processors' identity, so that
// the next collection reads it afresh.
void forget_cpu_identity() noexcept;
// telvar_collect_cpu with the reading timed by clock.
int collect_cpu(telvar_cpu_t* out, const reading_clock& clock) noexcept;
}  // namespace tv

namespace tv {
// The library's record of the CPUs: telvar_cpu and the snapshot write it.
extern telvar_cpu_t s_cpu;
}  // namespace tv
