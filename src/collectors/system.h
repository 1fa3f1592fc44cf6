#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_sys(strbuf* b, const telvar_system_t* sys) noexcept;

namespace tv {
class Exposition;
// The metrics family of the machine's facts: host name, system, kernel release.
void write_system_metrics(Exposition& e) noexcept;
}  // namespace tv

namespace tv {
// The library's record of the system: telvar_system and the snapshot write it.
extern telvar_system_t s_sys;
}  // namespace tv
