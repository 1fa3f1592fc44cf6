#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_nets(strbuf* b, const telvar_net_t* nets, int count) noexcept;

namespace tv {
// The library's records of the interfaces: telvar_network and the snapshot
// write them.
extern telvar_net_t s_nets[TELVAR_MAX_NETS];
extern int s_nets_count;
}  // namespace tv
