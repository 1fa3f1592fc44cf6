// Every interface in /sys/class/net: link attributes from its sysfs
// directory, addresses from getifaddrs, counters from /proc/net/dev (the
// metrics take them from one link dump where netlink can be had).
#include "collectors/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "collectors/link_dump.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/attr.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// Builds a JSON array with one object per network interface. A reading starts with
// list_interfaces, which fills and sorts the shared table s_ifaces; read_net_dev then adds
// counters to those rows by name, and update_rates compares them with the values s_prev kept from
// the reading before. write_interfaces runs these steps through collect, fetches the addresses
// once and prints row by row, reading link attributes from sysfs as it goes. interfaces_prime
// takes a first reading for later rates to start from, while visit_interface_counters uses the
// first two steps alone and leaves the rate state as it was.
constexpr const char* kNetRoot = "/sys/class/net";

// The /proc/net/dev columns kept, in this order: the eight of the document,
// then the rest, which only the metrics show.
enum counter { rx_bytes, rx_packets, rx_errors, rx_dropped, tx_bytes, tx_packets, tx_errors,
               tx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast, tx_fifo, tx_colls,
               tx_carrier, tx_compressed, counter_count };
constexpr int kDocumentCounters = 8;
// Their column in the file: receive has eight columns, transmit follows.
constexpr int kColumn[counter_count] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};

// The counters that have rates, and where each keeps its previous value.
constexpr counter kRated[] = {rx_bytes, tx_bytes, rx_packets, tx_packets};
// The two byte counters have to stay first in kRated: write_counters picks the byte format by k <
// 2, and its kRates keys follow the same order.
constexpr int kRatedCount = 4;

struct iface {
    char name[64];
    int64_t ifindex;
    bool has_counters;  // the document's eight
    bool has_all;       // every column
    uint64_t c[counter_count];
    bool has_nohandler;  // read for the metrics only
    uint64_t nohandler;
    bool has_rate[kRatedCount];
    uint64_t diff[kRatedCount];  // over the rate window
    double seconds;              // the window
};

heap_table<iface, hooked_heap> s_ifaces;
prev_readings s_prev;
bool s_incomplete;       // the last reading could not hold every interface
query_buffer s_buf{4096};

// The kernel's order, as ip shows it; names where an index is missing.
void sort_by_index() noexcept {
    std::sort(s_ifaces.data, s_ifaces.data + s_ifaces.count, [](const iface& a, const iface& b) {
        if (a.ifindex != b.ifindex) return a.ifindex < b.ifindex;
        return std::strcmp(a.name, b.name) < 0;
    });
}

bool list_interfaces() noexcept {
    s_ifaces.clear();
    s_incomplete = false;
    io::DirReader dir(kNetRoot);
    if (!dir.ok()) return false;
    while (const char* name = dir.next()) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        iface* f = s_ifaces.push();
        if (!f) {
            s_incomplete = true;
            break;
        }
        io::copy_text(f->name, sizeof f->name, name);
        char path[128];
        std::snprintf(path, sizeof path, "%s/%s", kNetRoot, f->name);
        if (!io::read_attr_i64(path, "ifindex", f->ifindex)) f->ifindex = INT64_MAX;
    }
    sort_by_index();
    return true;
}

iface* find_iface(const char* name) noexcept {
    for (uint32_t i = 0; i < s_ifaces.count; ++i)
        if (std::strcmp(s_ifaces.data[i].name, name) == 0) return &s_ifaces.data[i];
    return nullptr;
}

void read_net_dev() noexcept {
    io::LineReader file("/proc/net/dev");
    if (!file.ok()) return;
    char line[512];
    // Two lines of column headings.
    for (int i = 0; i < 2 && file.next(line, sizeof line); ++i) {
    }
    while (file.next(line, sizeof line)) {
        char* colon = std::strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        io::trim_whitespace(line);
        iface* f = find_iface(line);
        if (!f) continue;
        const char* p = colon + 1;
        uint64_t col[16];
        int n = 0;
        while (n < 16 && io::scan_u64(p, col[n])) ++n;
        if (n <= kColumn[tx_dropped]) continue;
        for (int k = 0; k < counter_count; ++k) f->c[k] = kColumn[k] < n ? col[kColumn[k]] : 0;
        f->has_counters = true;
        f->has_all = n >= counter_count;
    }
}

// Rates over the rate window; a counter that went back (the interface was
// made anew under the same name) has none this time.
void update_rates(const reading_clock& clock) noexcept {
    s_prev.begin();
    for (uint32_t i = 0; i < s_ifaces.count; ++i) {
        iface& f = s_ifaces.data[i];
        if (!f.has_counters) continue;
        bool had = false;
        prev_reading* prev = s_prev.take(f.name, &had);
        if (!prev || (!had && prev->w.known())) continue;  // none, or a name listed twice
        counters<8> now{};
        for (int k = 0; k < kRatedCount; ++k) now.v[k] = f.c[kRated[k]];
        const counters<8>* from = prev->w.step(clock, now, &f.seconds);
        for (int k = 0; from && k < kRatedCount; ++k) {
            if (now.v[k] >= from->v[k]) {
                f.has_rate[k] = true;
                f.diff[k] = now.v[k] - from->v[k];
            }
        }
    }
    s_prev.sweep();
}

void read_nohandler() noexcept {
    for (uint32_t k = 0; k < s_ifaces.count; ++k) {
        iface& f = s_ifaces.data[k];
        char dir[128];
        std::snprintf(dir, sizeof dir, "%s/%s/statistics", kNetRoot, f.name);
        f.has_nohandler = f.has_counters && io::read_attr_u64(dir, "rx_nohandler", f.nohandler);
    }
}

// The interfaces and their counters from a link dump: the statistics that
// /proc/net/dev and statistics/rx_nohandler print, summed as the file sums them.
void list_links(const link_table& links) noexcept {
    s_ifaces.clear();
    s_incomplete = false;
    for (uint32_t i = 0; i < links.count; ++i) {
        const link_record& r = links.data[i];
        iface* f = s_ifaces.push();
        if (!f) {
            s_incomplete = true;
            break;
        }
        io::copy_text(f->name, sizeof f->name, r.name);
        f->ifindex = r.index;
        if (!r.has_counters) continue;
        const link_counters& c = r.c;
        // In the order of enum counter.
        const uint64_t by_counter[counter_count] = {
            c.rx_bytes,     c.rx_packets, c.rx_errors,   c.rx_dropped,    c.tx_bytes,
            c.tx_packets,   c.tx_errors,  c.tx_dropped,  c.rx_fifo,       c.rx_frame,
            c.rx_compressed, c.rx_multicast, c.tx_fifo,  c.tx_colls,      c.tx_carrier,
            c.tx_compressed};
        std::memcpy(f->c, by_counter, sizeof f->c);
        f->has_counters = f->has_all = true;
        f->has_nohandler = r.has_nohandler;
        f->nohandler = r.nohandler;
    }
    sort_by_index();
}

bool collect(const reading_clock& clock) noexcept {
    if (!list_interfaces()) return false;
    read_net_dev();
    update_rates(clock);
    return true;
}

// The address entries of getifaddrs that belong to name: its own, and the
// IPv4 ones under a label of it ("eth0:1"; names never hold a colon).
bool belongs_to(const ifaddrs* ifa, const char* name) noexcept {
    // getifaddrs may return an entry without an address; the check here lets write_addresses read
    // sa_family afterwards.
    if (!ifa->ifa_name || !ifa->ifa_addr) return false;
    size_t n = std::strlen(name);
    // The character after the matched part decides: for "eth0", the entry "eth0:1" belongs, while
    // "eth01" does not. Equal prefixes mean the entry has at least n characters, so index n is at
    // most its terminator.
    return std::strncmp(ifa->ifa_name, name, n) == 0 &&
           (ifa->ifa_name[n] == '\0' || ifa->ifa_name[n] == ':');
}

int prefix_length(const sockaddr* mask, int family) noexcept {
    const unsigned char* bytes;
    int size;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    }
    int bits = 0;
    for (int i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

void write_addresses(strbuf* b, const ifaddrs* list, bool listed, const char* name,
                     int family) noexcept {
    // Null says the addresses could not be read; an empty array says the interface has none of
    // this family.
    if (!listed) {
        json_null(b);
        return;
    }
    strbuf_append_literal(b, "[");
    bool first = true;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!belongs_to(ifa, name) || ifa->ifa_addr->sa_family != family) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
        // Skipped before anything is written, so a failed conversion leaves no half object or
        // stray comma.
        if (!inet_ntop(family, addr, text, sizeof text)) continue;
        strbuf_append(b, first ? "{\"address\":\"" : ",{\"address\":\"");
        first = false;
        strbuf_append(b, text);
        strbuf_append_literal(b, "\",\"prefix\":");
        // A missing mask, or one of another family, gives a null prefix; its bytes would otherwise
        // be read through the wrong structure.
        bool has_mask = ifa->ifa_netmask && ifa->ifa_netmask->sa_family == family;
        json_u64_or_null(b, has_mask,
                         has_mask ? static_cast<uint64_t>(prefix_length(ifa->ifa_netmask, family))
                                  : 0);
        strbuf_append_literal(b, "}");
    }
    strbuf_append_literal(b, "]");
}

// The hardware address, or null when there is none (an empty file, or the
// all-zero placeholder of loopback and tunnels).
void write_mac(strbuf* b, const char* dir) noexcept {
    char mac[128];
    // The placeholder 00:00:00:00:00:00 consists of zeros and colons for all its 17 characters, so
    // both lengths agree. Empty text matches too, with 0 on each side.
    if (!io::read_attr_text(dir, "address", mac, sizeof mac) ||
        std::strspn(mac, "0:") == std::strlen(mac)) {
        json_null(b);
        return;
    }
    json_text_or_null(b, mac);
}

// IFF_UP from the device flags (a hexadecimal word), or null when unreadable.
void write_up(strbuf* b, const char* dir) noexcept {
    char text[64];
    if (!io::read_attr_text(dir, "flags", text, sizeof text)) {
        json_null(b);
        return;
    }
    char* end;
    // Base 16 accepts the leading 0x: "0x1003" has the lowest bit, IFF_UP, set and gives true,
    // "0x1002" gives false. If no digit converts, end stays at text.
    unsigned long long flags = std::strtoull(text, &end, 16);
    if (end == text) {
        json_null(b);
        return;
    }
    json_bool(b, (flags & IFF_UP) != 0);
}

// Continues the object opened by write_iface, which is why each key starts with a comma. Each
// attribute is judged alone, so an unreadable one becomes null without affecting the rest.
void write_link(strbuf* b, const char* dir) noexcept {
    int64_t v = 0;
    strbuf_append_literal(b, ",\"mtu\":");
    bool has_mtu = io::read_attr_i64(dir, "mtu", v) && v >= 0;
    json_u64_or_null(b, has_mtu, static_cast<uint64_t>(v));
    // Unreadable while the link is down or for virtual links; -1 when unknown.
    strbuf_append_literal(b, ",\"speed_mbps\":");
    bool has_speed = io::read_attr_i64(dir, "speed", v) && v > 0 && v < INT32_MAX;
    json_u64_or_null(b, has_speed, static_cast<uint64_t>(v));
    char text[64];
    strbuf_append_literal(b, ",\"duplex\":");
    // Other words, such as "unknown", are written as null.
    bool has_duplex = io::read_attr_text(dir, "duplex", text, sizeof text) &&
                      (std::strcmp(text, "full") == 0 || std::strcmp(text, "half") == 0);
    json_text_or_null(b, has_duplex ? text : nullptr);
    strbuf_append_literal(b, ",\"operstate\":");
    json_text_or_null(b, io::read_attr_text(dir, "operstate", text, sizeof text) ? text : nullptr);
    strbuf_append_literal(b, ",\"up\":");
    write_up(b, dir);
}

void write_counters(strbuf* b, const iface& f) noexcept {
    static const char* const kTotals[kDocumentCounters] = {
        ",\"rx_bytes_total\":",   ",\"rx_packets_total\":", ",\"rx_errors_total\":",
        ",\"rx_dropped_total\":", ",\"tx_bytes_total\":",   ",\"tx_packets_total\":",
        ",\"tx_errors_total\":",  ",\"tx_dropped_total\":",
    };
    // Totals in the order received, transmitted per kind.
    static const counter kOrder[kDocumentCounters] = {rx_bytes,  tx_bytes,  rx_packets, tx_packets,
                                                       rx_errors, tx_errors, rx_dropped, tx_dropped};
    for (counter k : kOrder) {
        strbuf_append(b, kTotals[k]);
        json_u64_or_null(b, f.has_counters, f.c[k]);
    }
    static const char* const kRates[kRatedCount] = {
        ",\"rx_bytes_sec\":", ",\"tx_bytes_sec\":", ",\"rx_packets_sec\":", ",\"tx_packets_sec\":"};
    for (int k = 0; k < kRatedCount; ++k) {
        strbuf_append(b, kRates[k]);
        if (!f.has_rate[k])
            json_null(b);
        else if (k < 2)  // whole bytes per second, as every byte rate
            strbuf_append_u64(b, bytes_per_sec(f.diff[k], f.seconds));
        else
            json_rate(b, f.diff[k], f.seconds);
    }
}

// Takes the address list from write_interfaces, so one getifaddrs call serves all interfaces and
// both families.
void write_iface(strbuf* b, const iface& f, const ifaddrs* list, bool listed) noexcept {
    char dir[128];
    std::snprintf(dir, sizeof dir, "%s/%s", kNetRoot, f.name);
    strbuf_append_literal(b, "{\"name\":");
    json_text_or_null(b, f.name);
    strbuf_append_literal(b, ",\"mac\":");
    write_mac(b, dir);
    strbuf_append_literal(b, ",\"ipv4\":");
    write_addresses(b, list, listed, f.name, AF_INET);
    strbuf_append_literal(b, ",\"ipv6\":");
    write_addresses(b, list, listed, f.name, AF_INET6);
    write_link(b, dir);
    write_counters(b, f);
    strbuf_append_literal(b, "}");
}

}  // namespace

bool write_interfaces(strbuf* b, const reading_clock& clock) noexcept {
    if (!collect(clock)) {
        telvar_set_error("Failed to open %s", kNetRoot);
        strbuf_append_literal(b, "[]");
        return false;
    }
    ifaddrs* list = nullptr;
    bool listed = io::sys().getifaddrs(&list) == 0;
    if (!listed) telvar_set_error("getifaddrs failed: %s", std::strerror(errno));
    strbuf_append_literal(b, "[");
    for (uint32_t i = 0; i < s_ifaces.count; ++i) {
        if (i) strbuf_append_literal(b, ",");
        write_iface(b, s_ifaces.data[i], list, listed);
    }
    strbuf_append_literal(b, "]");
    if (list) io::sys().freeifaddrs(list);
    // A list with interfaces missing would pass for the whole machine.
    if (s_incomplete) b->cut = true;
    return true;
}

void interfaces_prime() noexcept {
    collect(priming_clock());
}

void interfaces_release() noexcept {
    s_ifaces.release();
    s_prev.release();
}

void write_interface_metrics(Exposition& e) noexcept {
    // The document's eight counters first, then the rest of the file and the
    // packets no protocol took (statistics/rx_nohandler, which the file
    // lacks; counter_count stands for it here).
    static const struct {
        int counter;
        const char* telvar;
        const char* node;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {rx_bytes, "telvar_network_receive_bytes", "node_network_receive_bytes", "bytes",
         "Bytes received."},
        {rx_packets, "telvar_network_receive_packets", "node_network_receive_packets", nullptr,
         "Packets received."},
        {rx_errors, "telvar_network_receive_errs", "node_network_receive_errs", nullptr,
         "Receive errors."},
        {rx_dropped, "telvar_network_receive_drop", "node_network_receive_drop", nullptr,
         "Received packets dropped."},
        {tx_bytes, "telvar_network_transmit_bytes", "node_network_transmit_bytes", "bytes",
         "Bytes sent."},
        {tx_packets, "telvar_network_transmit_packets", "node_network_transmit_packets", nullptr,
         "Packets sent."},
        {tx_errors, "telvar_network_transmit_errs", "node_network_transmit_errs", nullptr,
         "Transmit errors."},
        {tx_dropped, "telvar_network_transmit_drop", "node_network_transmit_drop", nullptr,
         "Packets dropped on sending."},
        {rx_fifo, "telvar_network_receive_fifo", "node_network_receive_fifo", nullptr,
         "Receive FIFO overruns."},
        {rx_frame, "telvar_network_receive_frame", "node_network_receive_frame", nullptr,
         "Received frames with length, CRC or alignment errors."},
        {rx_compressed, "telvar_network_receive_compressed", "node_network_receive_compressed",
         nullptr, "Compressed packets received."},
        {rx_multicast, "telvar_network_receive_multicast", "node_network_receive_multicast",
         nullptr, "Multicast packets received."},
        {counter_count, "telvar_network_receive_nohandler", "node_network_receive_nohandler",
         nullptr, "Received packets no protocol took."},
        {tx_fifo, "telvar_network_transmit_fifo", "node_network_transmit_fifo", nullptr,
         "Transmit FIFO errors."},
        {tx_colls, "telvar_network_transmit_colls", "node_network_transmit_colls", nullptr,
         "Collisions on sending."},
        {tx_carrier, "telvar_network_transmit_carrier", "node_network_transmit_carrier", nullptr,
         "Carrier errors on sending."},
        {tx_compressed, "telvar_network_transmit_compressed", "node_network_transmit_compressed",
         nullptr, "Compressed packets sent."},
    };
    // The counters since boot alone: the rates stay as they were. One link
    // dump has them all; the files where netlink cannot be had.
    if (const link_table* links = dump_links()) {
        list_links(*links);
    } else {
        if (!list_interfaces()) return;
        read_net_dev();
        read_nohandler();
    }
    // The node exporter leaves loopback out of these families.
    bool node = e.names() == expo_names::node;
    for (const auto& family : kFamilies) {
        e.family(family.telvar, family.node, expo_type::counter, family.unit, family.help);
        for (uint32_t k = 0; k < s_ifaces.count; ++k) {
            const iface& f = s_ifaces.data[k];
            if (!f.has_counters || (node && std::strcmp(f.name, "lo") == 0)) continue;
            bool nohandler = family.counter == counter_count;
            if (nohandler ? !f.has_nohandler : (family.counter >= kDocumentCounters && !f.has_all))
                continue;
            expo_label l[] = {{"device", f.name}};
            e.sample(l, 1, nohandler ? f.nohandler : f.c[family.counter]);
        }
    }
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_interfaces(void) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    write_interfaces(b, rule_clock());
    return strbuf_text_or(b, "[]");
}
