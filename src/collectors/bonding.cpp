// Bonded links: for each master of /sys/class/net/bonding_masters, its
// slaves and how many of them have their link up (mii_status "up"). A master
// whose slaves cannot all be read leaves the families out, as the node
// exporter does, rather than showing a count that passes for whole.
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/table.h"
#include "core/tables.h"
#include "io/attr.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

constexpr const char* kNetRoot = "/sys/class/net";

struct bond_row {
    char name[64];
    uint64_t slaves, active;
};

// Grows with the bonds; kept until cleanup.
heap_table<bond_row> s_rows;
// The lists of names: a few words each, longer ones are cut.
char s_list[4096];

// The link state of a slave, under either name the kernel gives its link.
bool slave_up(const char* master, const char* slave, bool* up) noexcept {
    static const char* const kLinks[] = {"lower_", "slave_"};
    for (const char* link : kLinks) {
        char dir[192], status[32];
        std::snprintf(dir, sizeof dir, "%s/%s/%s%s/bonding_slave", kNetRoot, master, link, slave);
        if (!io::read_attr_text(dir, "mii_status", status, sizeof status)) continue;
        *up = std::strcmp(status, "up") == 0;
        return true;
    }
    return false;
}

bool read_bond(bond_row* row) noexcept {
    char dir[128];
    std::snprintf(dir, sizeof dir, "%s/%s/bonding", kNetRoot, row->name);
    char slaves[1024];
    char path[160];
    std::snprintf(path, sizeof path, "%s/slaves", dir);
    if (io::read_file(path, slaves, sizeof slaves) < 0) return false;
    char slave[64];
    for (const char* p = slaves; net_next_word(p, slave, sizeof slave);) {
        if (std::strchr(slave, '/')) return false;
        bool up = false;
        if (!slave_up(row->name, slave, &up)) return false;
        ++row->slaves;
        if (up) ++row->active;
    }
    return true;
}

bool read_rows() noexcept {
    s_rows.clear();
    char path[64];
    std::snprintf(path, sizeof path, "%s/bonding_masters", kNetRoot);
    if (io::read_file(path, s_list, sizeof s_list) < 0) return false;
    char name[64];
    for (const char* p = s_list; net_next_word(p, name, sizeof name);) {
        if (std::strchr(name, '/') || name[0] == '.') return false;
        bond_row* row = s_rows.push();
        if (!row) return false;
        io::copy_text(row->name, sizeof row->name, name);
        if (!read_bond(row)) return false;
    }
    return true;
}

}  // namespace

void write_bonding_metrics(Exposition& e) noexcept {
    if (!read_rows()) return;
    e.family("telvar_bonding_slaves", "node_bonding_slaves", expo_type::gauge, nullptr,
             "Links the bond is made of.");
    for (uint32_t i = 0; i < s_rows.count; ++i) {
        expo_label l[] = {{"master", s_rows.data[i].name}};
        e.sample(l, 1, s_rows.data[i].slaves);
    }
    e.family("telvar_bonding_active", "node_bonding_active", expo_type::gauge, nullptr,
             "Links of the bond that are up.");
    for (uint32_t i = 0; i < s_rows.count; ++i) {
        expo_label l[] = {{"master", s_rows.data[i].name}};
        e.sample(l, 1, s_rows.data[i].active);
    }
}

void bonding_release() noexcept { s_rows.release(); }

}  // namespace tv
