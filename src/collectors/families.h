// Helpers of the collectors that write node exporter families: a family whose
// type or shape differs between the two name sets, and metric names built
// from a kernel file's own keys.
#pragma once

#include <cstddef>

#include "core/exposition.h"

namespace tv {

// Starts the family under the name and type of the exposition's name set;
// either name may be null, and the family is then left out of that set.
inline bool family_of_set(Exposition& e, const char* telvar_name, expo_type telvar_type,
                          const char* node_name, expo_type node_type, const char* unit,
                          const char* help) noexcept {
    bool node = e.names() == expo_names::node;
    const char* name = node ? node_name : telvar_name;
    if (!name) return false;
    e.family(name, node ? node_type : telvar_type, unit, help);
    return true;
}

// Writes prefix + key + suffix into out when key is a usable metric name part
// (letters, digits, underscores; "(x)" becomes "_x", as the node exporter
// names meminfo's keys); false for any other key or when it does not fit.
bool key_metric_name(char* out, size_t cap, const char* prefix, const char* key, size_t key_len,
                     const char* suffix) noexcept;

}  // namespace tv
