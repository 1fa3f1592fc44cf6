// Connection tracking: the table's fill and limit from
// /proc/sys/net/netfilter, and its event counters from
// /proc/net/stat/nf_conntrack (a heading line, then one line of hexadecimal
// columns per CPU, summed here).
#include <cstdlib>
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// The columns shown, in this order.
constexpr const char* kStats[] = {"found",  "invalid", "ignore",     "insert",
                                  "insert_failed", "drop", "early_drop", "search_restart"};
constexpr int kStatCount = 8;
constexpr int kColumns = 32;

bool read_number(const char* path, uint64_t& out) noexcept {
    char text[64];
    if (shared_read(path, text, sizeof text) <= 0) return false;
    const char* p = text;
    return text[0] != '-' && io::scan_u64(p, out);
}

// Sums of the shown columns over the CPUs; false when the file is missing or
// names none of them.
bool read_stats(uint64_t (&sums)[kStatCount], bool (&have)[kStatCount]) noexcept {
    io::LineReader file = shared_lines("/proc/net/stat/nf_conntrack");
    if (!file.ok()) return false;
    char line[1024];
    if (!file.next(line, sizeof line)) return false;
    int where[kColumns];  // the shown stat of each column, or -1
    int columns = 0;
    bool any = false;
    char word[32];
    for (const char* p = line; columns < kColumns && net_next_word(p, word, sizeof word);) {
        where[columns] = -1;
        for (int s = 0; s < kStatCount; ++s)
            if (std::strcmp(word, kStats[s]) == 0 && !have[s]) {
                where[columns] = s;
                have[s] = any = true;
            }
        ++columns;
    }
    while (file.next(line, sizeof line)) {
        const char* p = line;
        for (int c = 0; c < columns && net_next_word(p, word, sizeof word); ++c) {
            char* end;
            unsigned long long v = std::strtoull(word, &end, 16);
            if (*end || end == word || where[c] < 0) continue;
            sums[where[c]] += v;
        }
    }
    return any;
}

}  // namespace

void write_conntrack_metrics(Exposition& e) noexcept {
    uint64_t v;
    if (read_number("/proc/sys/net/netfilter/nf_conntrack_count", v)) {
        typed_family(e, "telvar_conntrack_entries", expo_type::gauge, "node_nf_conntrack_entries",
                     expo_type::gauge, nullptr, "Connections the tracking table holds.");
        e.sample(v);
    }
    if (read_number("/proc/sys/net/netfilter/nf_conntrack_max", v)) {
        typed_family(e, "telvar_conntrack_entries_limit", expo_type::gauge,
                     "node_nf_conntrack_entries_limit", expo_type::gauge, nullptr,
                     "Connections the tracking table can hold.");
        e.sample(v);
    }
    uint64_t sums[kStatCount] = {};
    bool have[kStatCount] = {};
    if (!read_stats(sums, have)) return;
    static family_names names;
    static char help[96];
    for (int s = 0; s < kStatCount; ++s) {
        if (!have[s]) continue;
        names.set("telvar_conntrack_", "node_nf_conntrack_", "stat", kStats[s]);
        std::snprintf(help, sizeof help, "Connection tracking events: %s, summed over the CPUs.",
                      kStats[s]);
        typed_family(e, names.telvar, expo_type::counter, names.node, expo_type::gauge, nullptr,
                     help);
        e.sample(sums[s]);
    }
}

}  // namespace tv
