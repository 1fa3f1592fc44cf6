// Every field of /proc/meminfo as metric families: the node exporter's
// node_memory_<Field>_bytes (and the page counts without a unit), and under
// telvar's names one family of bytes and one of huge page counts, labelled by field.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_meminfo_metrics(Exposition& e) noexcept;

}  // namespace tv
