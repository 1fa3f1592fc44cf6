// The attributes of every interface in /sys/class/net: link state, carrier
// changes, MTU, speed, indexes, flags and the text facts (addresses, duplex,
// alias, operstate) as one info series. An attribute the kernel refuses to
// give (carrier of a link that is down, speed of a virtual one) leaves its
// sample out.
//
// Every value comes from sysfs, but an interface's attributes are read again
// only when the link dump shows its identity changed (collectors/link_dump.h:
// index, type, flags, name, MTU, queue length, operational state, link mode,
// group, lower link, carrier and its change counts, addresses, alias, the
// protocol-down bit, promiscuity and allmulti counts). That keeps each cached
// attribute exact:
// - ifindex, type, mtu, tx_queue_len, iflink, link_mode, netdev_group,
//   carrier (refused unless the link is up, which ifi_flags shows),
//   carrier_changes and its up and down counts, address, broadcast, ifalias
//   and operstate are in the dump themselves;
// - flags is the device's flags, which differ from ifi_flags only in the
//   promiscuous and allmulti bits, set exactly while their counts (in the
//   dump) are not zero: kernels whose dump lacks the allmulti count have it
//   read every time;
// - dormant is ifi_flags' IFF_DORMANT while the link is up, and refused
//   while it is down;
// - name_assign_type is fixed at creation and moves only with a rename;
//   dev_id is fixed at creation.
// Read every time, as the dump does not show their change:
// - addr_assign_type: setting the address the link already has marks it set
//   with no byte of the address moving;
// - speed and duplex: bonds and teams sum their ports, tun and paravirtual
//   drivers take a new speed without a carrier flap; while the link is down
//   the kernel refuses both, and that refusal stays exact.
// An interface that appears is read whole, one that goes away is dropped.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "collectors/link_dump.h"
#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "core/table.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

constexpr const char* kNetRoot = "/sys/class/net";

struct attribute {
    const char* file;
    int base;          // 16: the kernel writes it as 0x...
    int64_t scale;     // speed: Mbit/s to bytes per second
    const char* telvar;
    const char* node;
    expo_type type;
    const char* unit;
    const char* help;
};

constexpr attribute kAttributes[] = {
    {"addr_assign_type", 10, 1, "telvar_network_address_assign_type",
     "node_network_address_assign_type", expo_type::gauge, nullptr,
     "How the hardware address was assigned (0 permanent, 1 random, 2 stolen, 3 set)."},
    {"carrier", 10, 1, "telvar_network_carrier", "node_network_carrier", expo_type::gauge, nullptr,
     "1 when the link has a carrier."},
    {"carrier_changes", 10, 1, "telvar_network_carrier_changes", "node_network_carrier_changes",
     expo_type::counter, nullptr, "Times the carrier came or went."},
    {"carrier_up_count", 10, 1, "telvar_network_carrier_up_changes",
     "node_network_carrier_up_changes", expo_type::counter, nullptr, "Times the carrier came."},
    {"carrier_down_count", 10, 1, "telvar_network_carrier_down_changes",
     "node_network_carrier_down_changes", expo_type::counter, nullptr, "Times the carrier went."},
    {"dev_id", 16, 1, "telvar_network_device_id", "node_network_device_id", expo_type::gauge,
     nullptr, "The device's id among those sharing a hardware address."},
    {"dormant", 10, 1, "telvar_network_dormant", "node_network_dormant", expo_type::gauge, nullptr,
     "1 when the link waits for an outside event to come up."},
    {"flags", 16, 1, "telvar_network_flags", "node_network_flags", expo_type::gauge, nullptr,
     "The interface flags (IFF_*)."},
    {"ifindex", 10, 1, "telvar_network_iface_id", "node_network_iface_id", expo_type::gauge,
     nullptr, "The interface index."},
    {"iflink", 10, 1, "telvar_network_iface_link", "node_network_iface_link", expo_type::gauge,
     nullptr, "The index of the interface it runs on."},
    {"link_mode", 10, 1, "telvar_network_iface_link_mode", "node_network_iface_link_mode",
     expo_type::gauge, nullptr, "The link mode (0 default, 1 dormant)."},
    {"mtu", 10, 1, "telvar_network_mtu_bytes", "node_network_mtu_bytes", expo_type::gauge, "bytes",
     "The largest packet the link carries."},
    {"name_assign_type", 10, 1, "telvar_network_name_assign_type",
     "node_network_name_assign_type", expo_type::gauge, nullptr,
     "How the name was given (1 enumerated, 2 predictable, 3 by user, 4 renamed)."},
    {"netdev_group", 10, 1, "telvar_network_net_dev_group", "node_network_net_dev_group",
     expo_type::gauge, nullptr, "The interface group."},
    {"type", 10, 1, "telvar_network_protocol_type", "node_network_protocol_type",
     expo_type::gauge, nullptr, "The link type (ARPHRD_*: 1 Ethernet, 772 loopback)."},
    {"speed", 10, 125000, "telvar_network_speed_bytes", "node_network_speed_bytes",
     expo_type::gauge, "bytes", "The link speed in bytes per second, as the driver gives it."},
    {"tx_queue_len", 10, 1, "telvar_network_transmit_queue_length",
     "node_network_transmit_queue_length", expo_type::gauge, nullptr,
     "Packets the transmit queue holds."},
};
constexpr int kAttributeCount = sizeof kAttributes / sizeof kAttributes[0];

constexpr int attribute_index(std::string_view file) {
    for (int i = 0; i < kAttributeCount; ++i)
        if (file == kAttributes[i].file) return i;
    return -1;
}
constexpr int kAddrAssignType = attribute_index("addr_assign_type");
constexpr int kFlags = attribute_index("flags");
constexpr int kSpeed = attribute_index("speed");

struct netclass_row {
    char name[64];
    bool has[kAttributeCount];
    int64_t v[kAttributeCount];
    bool up;  // operstate "up"
    char address[96], broadcast[96], duplex[16], ifalias[256], operstate[24];
    // Of the link dump: the link's index and identity when read, whether its
    // directory could be read, whether this dump still has it.
    int32_t index;
    bool readable;
    bool seen;
    uint16_t identity_len;
    uint8_t identity[kLinkIdentityCap];
};

// Grows with the interfaces; kept until cleanup.
heap_table<netclass_row> s_rows;
// The rows are those of the last link dump, each as its identity then was
// (not those of a directory listing).
bool s_cached = false;

// Cuts text to its first line without trailing white space; its length.
size_t first_line(char* text) noexcept {
    if (char* nl = std::strchr(text, '\n')) *nl = '\0';
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r')) text[--n] = '\0';
    return n;
}

// The first line of an attribute of the interface's directory, trailing
// white space cut; false when it cannot be read or is empty. Read relative
// to the directory: two dozen files per interface, each path walked once.
bool read_text_at(int dir, const char* file, char* out, size_t cap) noexcept {
    if (io::read_file_at(dir, file, out, cap) < 0) {
        out[0] = '\0';
        return false;
    }
    return first_line(out) > 0;
}

// An attribute's number from its text; false when it holds none.
bool parse_number(const char* text, const attribute& a, int64_t& out) noexcept {
    if (!text[0]) return false;
    char* end;
    long long v = std::strtoll(text, &end, a.base);
    if (end == text || (*end && *end != ' ' && *end != '\n')) return false;
    if (v > INT64_MAX / a.scale || v < INT64_MIN / a.scale) return false;
    out = v * a.scale;
    return true;
}

bool read_number(int dir, const attribute& a, int64_t& out) noexcept {
    char text[64];
    return read_text_at(dir, a.file, text, sizeof text) && parse_number(text, a, out);
}

void read_text(int dir, const char* file, char* out, size_t cap) noexcept {
    if (!read_text_at(dir, file, out, cap)) out[0] = '\0';
}

void read_row(netclass_row* row, int dir) noexcept {
    for (int i = 0; i < kAttributeCount; ++i)
        row->has[i] = read_number(dir, kAttributes[i], row->v[i]);
    read_text(dir, "address", row->address, sizeof row->address);
    read_text(dir, "broadcast", row->broadcast, sizeof row->broadcast);
    read_text(dir, "duplex", row->duplex, sizeof row->duplex);
    read_text(dir, "ifalias", row->ifalias, sizeof row->ifalias);
    read_text(dir, "operstate", row->operstate, sizeof row->operstate);
    row->up = std::strcmp(row->operstate, "up") == 0;
}

void sort_by_name() noexcept {
    std::sort(s_rows.data, s_rows.data + s_rows.count,
              [](const netclass_row& a, const netclass_row& b) {
                  return std::strcmp(a.name, b.name) < 0;
              });
}

// Every interface of /sys/class/net, each attribute read.
bool read_rows() noexcept {
    s_cached = false;
    s_rows.clear();
    io::DirReader list(kNetRoot);
    if (!list.ok()) return false;
    while (const char* name = list.next()) {
        if (name[0] == '.' || std::strlen(name) >= sizeof netclass_row::name) continue;
        char dir[128];
        std::snprintf(dir, sizeof dir, "%s/%s", kNetRoot, name);
        // Interfaces are directories (links to them); bonding_masters is a file.
        int fd = io::open_directory(dir);
        if (fd < 0) continue;
        netclass_row* row = s_rows.push();
        if (!row) {
            ::close(fd);
            return false;
        }
        io::copy_text(row->name, sizeof row->name, name);
        read_row(row, fd);
        row->readable = true;
        ::close(fd);
    }
    sort_by_name();
    return true;
}

// The attributes whose change the dump does not show (see the top), read
// each time by path through the exposition's readings, which read them
// ahead beside the other files.
void read_live_text(const netclass_row& row, const char* file, char* out, size_t cap) noexcept {
    char path[128];
    out[0] = '\0';
    if (std::snprintf(path, sizeof path, "%s/%s/%s", kNetRoot, row.name, file) >=
            static_cast<int>(sizeof path) ||
        shared_read(path, out, cap) < 0) {
        out[0] = '\0';
        return;
    }
    first_line(out);
}

void read_live_number(netclass_row* row, int i) noexcept {
    const attribute& a = kAttributes[i];
    char text[64];
    read_live_text(*row, a.file, text, sizeof text);
    row->has[i] = parse_number(text, a, row->v[i]);
}

void read_live(netclass_row* row, const link_record& link) noexcept {
    read_live_number(row, kAddrAssignType);
    if (!link.has_allmulti) read_live_number(row, kFlags);
    if (link.flags & IFF_UP) {
        read_live_number(row, kSpeed);
        read_live_text(*row, "duplex", row->duplex, sizeof row->duplex);
    }
}

netclass_row* find_row(int32_t index) noexcept {
    for (uint32_t k = 0; k < s_rows.count; ++k)
        if (s_rows.data[k].index == index) return &s_rows.data[k];
    return nullptr;
}

// The link's row read whole when its identity changed (or it is new), its
// live attributes alone when not. A directory that does not open leaves the
// row out and read whole the next time.
void refresh(netclass_row* row, const link_record& link) noexcept {
    bool same = link.identity_len > 0 && row->identity_len == link.identity_len &&
                std::memcmp(row->identity, link.identity, link.identity_len) == 0;
    char dir[128];
    int fd = -1;
    if (link.name[0] != '.' && std::strlen(link.name) < sizeof row->name &&
        std::snprintf(dir, sizeof dir, "%s/%s", kNetRoot, link.name) < static_cast<int>(sizeof dir))
        fd = io::open_directory(dir);
    if (fd < 0) {
        row->readable = false;
        row->identity_len = 0;
        return;
    }
    if (same) {
        read_live(row, link);
    } else {
        io::copy_text(row->name, sizeof row->name, link.name);
        read_row(row, fd);
        std::memcpy(row->identity, link.identity, link.identity_len);
        row->identity_len = link.identity_len;
    }
    row->readable = true;
    ::close(fd);
}

// The rows of the dump's links, kept from the last dump where the identity
// is the same; rows of links gone are dropped.
bool read_rows(const link_table& links) noexcept {
    if (!s_cached) s_rows.clear();
    s_cached = false;
    for (uint32_t k = 0; k < s_rows.count; ++k) s_rows.data[k].seen = false;
    for (uint32_t i = 0; i < links.count; ++i) {
        const link_record& link = links.data[i];
        netclass_row* row = find_row(link.index);
        if (!row) {
            row = s_rows.push();
            if (!row) return false;
            row->index = link.index;
        }
        row->seen = true;
        refresh(row, link);
    }
    uint32_t kept = 0;
    for (uint32_t k = 0; k < s_rows.count; ++k)
        if (s_rows.data[k].seen) s_rows.data[kept++] = s_rows.data[k];
    s_rows.count = kept;
    sort_by_name();
    s_cached = true;
    return true;
}

}  // namespace

void write_netclass_metrics(Exposition& e) noexcept {
    // The dump the interface counters took just before, where it serves.
    const link_table* links = reuse_links();
    if (!(links ? read_rows(*links) : read_rows())) return;
    for (int i = 0; i < kAttributeCount; ++i) {
        const attribute& a = kAttributes[i];
        e.family(a.telvar, a.node, a.type, a.unit, a.help);
        for (uint32_t k = 0; k < s_rows.count; ++k) {
            const netclass_row& row = s_rows.data[k];
            if (!row.readable || !row.has[i]) continue;
            expo_label l[] = {{"device", row.name}};
            e.sample(l, 1, static_cast<double>(row.v[i]));
        }
    }
    e.family("telvar_network_up", "node_network_up", expo_type::gauge, nullptr,
             "1 when the operational state is up.");
    for (uint32_t k = 0; k < s_rows.count; ++k) {
        if (!s_rows.data[k].readable) continue;
        expo_label l[] = {{"device", s_rows.data[k].name}};
        e.sample(l, 1, uint64_t{s_rows.data[k].up ? 1u : 0u});
    }
    typed_family(e, "telvar_network_interface", expo_type::info, "node_network_info",
                 expo_type::gauge, nullptr,
                 "The interface's addresses, duplex, alias and operational state.");
    for (uint32_t k = 0; k < s_rows.count; ++k) {
        const netclass_row& row = s_rows.data[k];
        if (!row.readable) continue;
        expo_label l[] = {{"address", row.address},   {"broadcast", row.broadcast},
                          {"device", row.name},       {"duplex", row.duplex},
                          {"ifalias", row.ifalias},   {"operstate", row.operstate}};
        e.sample(l, 6, uint64_t{1});
    }
}

void netclass_release() noexcept {
    s_rows.release();
    s_cached = false;
}

}  // namespace tv
