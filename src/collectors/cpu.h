#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_cpu(strbuf* b, const telvar_cpu_t* cpu) noexcept;
// Trims leading and trailing characters that isspace() classifies as white space.
void trim_whitespace(char* text) noexcept;

namespace tv {
// Drops what telvar_collect_cpu keeps of the processors' identity, so that
// the next collection reads it afresh.
void forget_cpu_identity() noexcept;
}  // namespace tv
