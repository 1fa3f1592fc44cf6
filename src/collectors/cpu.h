#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_cpu(strbuf* b, const telvar_cpu_t* cpu) noexcept;
// Trims leading and trailing characters that isspace() classifies as white space.
void trim_whitespace(char* text) noexcept;
