/*
 * Declares the writer that turns interface records into a JSON array.
 */
#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_nets(strbuf* b, const telvar_net_t* nets, int count) noexcept;
