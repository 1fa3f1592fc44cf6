/*
 * Reads /proc/vmstat line by line and writes each counter that passes the name filter as a family
 * with one sample. Both metric names are built from the kernel's field name, so a new field with a
 * matching name appears without a change here.
 */
#include "collectors/vmstat.h"

#include <cstring>

#include "collectors/families.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {

// Takes a length because the name is followed by the rest of its line, not by a NUL.
bool vmstat_field_shown(const char* name, size_t len) noexcept {
    auto starts = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        return len >= n && std::memcmp(name, prefix, n) == 0;
    };
    if (starts("oom_kill") || starts("pgpg") || starts("pswp")) return true;
    if (!starts("pg")) return false;
    // Starts after "pg": "pgfault" matches at 2, "pgmajfault" at 5.
    for (size_t i = 2; i + 5 <= len; ++i)
        if (std::memcmp(name + i, "fault", 5) == 0) return true;
    return false;
}

void write_vmstat_metrics(Exposition& e) noexcept {
    io::LineReader file = shared_lines("/proc/vmstat");
    if (!file.ok()) return;
    char line[256];
    // The names must outlive their family, which ends with the next one.
    static char telvar_name[96], node_name[96];
    bool line_start = true;
    while (file.next(line, sizeof line)) {
        bool at_start = line_start;
        // The rest of a line longer than the buffer is no new field.
        line_start = std::strchr(line, '\n') != nullptr;
        if (!at_start) continue;
        size_t len = std::strcspn(line, " \t\n");
        const char* p = line + len;
        uint64_t v;
        if (!vmstat_field_shown(line, len) || *p != ' ' || !io::scan_u64(p, v)) continue;
        if (!key_metric_name(telvar_name, sizeof telvar_name, "telvar_vmstat_", line, len, "") ||
            !key_metric_name(node_name, sizeof node_name, "node_vmstat_", line, len, ""))
            continue;
        family_of_set(e, telvar_name, expo_type::counter, node_name, expo_type::untyped, nullptr,
                      "A counter of /proc/vmstat.");
        e.sample(v);
    }
}

}  // namespace tv
