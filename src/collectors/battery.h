#pragma once
#include "core/strbuf.h"
#include "telvar.h"

/* Reads bat unchecked, so it must not be null. */
void serialize_bat(strbuf* b, const telvar_battery_t* bat) noexcept;

namespace tv {
// The library's record of the battery: telvar_battery and the snapshot write it.
extern telvar_battery_t s_bat;
}  // namespace tv
