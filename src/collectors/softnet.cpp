// Per-CPU packet processing from /proc/net/softnet_stat: one line of
// hexadecimal columns per online CPU (processed, dropped, times squeezed,
// ...). The CPU label is the line's place, as the node exporter gives it,
// not the CPU number that newer kernels add in the thirteenth column: the
// two differ only while a CPU is offline.
#include <cstdlib>
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "core/table.h"
#include "core/tables.h"
#include "io/reader.h"

namespace tv {
namespace {

struct softnet_row {
    char cpu[12];
    uint64_t v[3];  // processed, dropped, times squeezed
};

// Grows with the CPUs; kept until cleanup.
heap_table<softnet_row> s_rows;

bool scan_hex(const char*& p, uint64_t& out) noexcept {
    while (*p == ' ' || *p == '\t') ++p;
    char* end;
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || *p == '-' || *p == '+') return false;
    out = v;
    p = end;
    return true;
}

bool read_rows() noexcept {
    s_rows.clear();
    io::LineReader file = shared_lines("/proc/net/softnet_stat");
    if (!file.ok()) return false;
    char line[512];
    for (uint32_t index = 0; file.next(line, sizeof line); ++index) {
        uint64_t col[16];
        int n = 0;
        const char* p = line;
        while (n < 16 && scan_hex(p, col[n])) ++n;
        if (n < 3) continue;
        softnet_row* row = s_rows.push();
        if (!row) return false;
        std::snprintf(row->cpu, sizeof row->cpu, "%u", index);
        std::memcpy(row->v, col, sizeof row->v);
    }
    return true;
}

}  // namespace

void write_softnet_metrics(Exposition& e) noexcept {
    static const struct {
        const char* telvar;
        const char* node;
        const char* help;
    } kFamilies[] = {
        {"telvar_softnet_processed", "node_softnet_processed", "Packets the CPU processed."},
        {"telvar_softnet_dropped", "node_softnet_dropped",
         "Packets the CPU dropped, its backlog queue full."},
        {"telvar_softnet_times_squeezed", "node_softnet_times_squeezed",
         "Times the CPU's packet processing ran out of its budget with work left."},
    };
    if (!read_rows()) return;
    for (int i = 0; i < 3; ++i) {
        e.family(kFamilies[i].telvar, kFamilies[i].node, expo_type::counter, nullptr,
                 kFamilies[i].help);
        for (uint32_t k = 0; k < s_rows.count; ++k) {
            expo_label l[] = {{"cpu", s_rows.data[k].cpu}};
            e.sample(l, 1, s_rows.data[k].v[i]);
        }
    }
}

void softnet_release() noexcept { s_rows.release(); }

}  // namespace tv
