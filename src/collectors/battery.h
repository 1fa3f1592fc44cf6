/*
 * Appends one battery record as a JSON object.
 */
#pragma once
#include "core/strbuf.h"
#include "telvar.h"

/* Reads bat unchecked, so it must not be null. */
void serialize_bat(strbuf* b, const telvar_battery_t* bat) noexcept;
