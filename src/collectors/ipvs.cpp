// The IP virtual server: its totals from /proc/net/ip_vs_stats (hexadecimal
// connections, packets and bytes) and each backend of /proc/net/ip_vs with
// its weight and connections. A backend listed twice under one service is
// one series, its figures summed, as the node exporter gives it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/table.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// The six strings are the identity that find_or_add compares; the three figures are sums over the
// lines sharing it. A key must come with its figures at zero, because a new entry is a plain copy
// of it and add_backend then adds to it.
struct ipvs_backend {
    char local_address[INET6_ADDRSTRLEN], local_port[8], remote_address[INET6_ADDRSTRLEN],
        remote_port[8], proto[8], mark[16];
    uint64_t weight, active, inactive;
};

// Grows with the backends; kept until cleanup.
heap_table<ipvs_backend> s_backends;

// Takes the word only if strtoull consumes it to the end, so "0CEA" gives 3306 and "0CEG" fails.
// Signs are refused first because strtoull would accept them and wrap a negative number. out is
// written only on success.
bool hex_word(const char* word, uint64_t& out) noexcept {
    if (!*word || *word == '-' || *word == '+') return false;
    char* end;
    unsigned long long v = std::strtoull(word, &end, 16);
    if (*end) return false;
    out = v;
    return true;
}

// The five totals: connections, packets in and out, bytes in and out.
bool read_totals(uint64_t (&v)[5]) noexcept {
    io::LineReader file("/proc/net/ip_vs_stats");
    if (!file.ok()) return false;
    char line[512];
    // Each read overwrites the last, so after three the buffer holds the third line, the one with
    // the figures.
    for (int i = 0; i < 3; ++i)
        if (!file.next(line, sizeof line)) return false;
    const char* p = line;
    char word[32];
    for (auto& x : v)
        if (!net_next_word(p, word, sizeof word) || !hex_word(word, x)) return false;
    return true;
}

// "C0A80016:0CEA" or "[2620:0000:...:0001]:0050" as an address and a port.
bool parse_endpoint(const char* word, char* address, char* port) noexcept {
    // The last colon, since an IPv6 address has colons of its own.
    const char* colon = std::strrchr(word, ':');
    if (!colon) return false;
    uint64_t number;
    if (!hex_word(colon + 1, number) || number > 65535) return false;
    std::snprintf(port, 8, "%u", static_cast<unsigned>(number));
    char text[64];
    size_t n = static_cast<size_t>(colon - word);
    if (n >= sizeof text) return false;
    std::memcpy(text, word, n);
    text[n] = '\0';
    if (text[0] == '[') {
        // The closing bracket is cut off and the opening one skipped. Going through in6_addr and
        // back turns the zero-padded groups into the usual short form.
        if (n < 2 || text[n - 1] != ']') return false;
        text[n - 1] = '\0';
        in6_addr a6;
        return inet_pton(AF_INET6, text + 1, &a6) == 1 &&
               inet_ntop(AF_INET6, &a6, address, INET6_ADDRSTRLEN) != nullptr;
    }
    uint64_t v4;
    // Exactly eight digits, so the value fits the 32-bit cast below.
    if (n != 8 || !hex_word(text, v4)) return false;
    in_addr a4;
    // hex_word yields a number in host order and inet_ntop reads network order: C0A80016 becomes
    // 192.168.0.22.
    a4.s_addr = htonl(static_cast<uint32_t>(v4));
    return inet_ntop(AF_INET, &a4, address, INET6_ADDRSTRLEN) != nullptr;
}

// Null only when the table cannot take another entry.
ipvs_backend* find_or_add(const ipvs_backend& key) noexcept {
    for (uint32_t i = 0; i < s_backends.count; ++i) {
        const ipvs_backend& b = s_backends.data[i];
        if (!std::strcmp(b.local_address, key.local_address) &&
            !std::strcmp(b.local_port, key.local_port) &&
            !std::strcmp(b.remote_address, key.remote_address) &&
            !std::strcmp(b.remote_port, key.remote_port) && !std::strcmp(b.proto, key.proto) &&
            !std::strcmp(b.mark, key.mark))
            return &s_backends.data[i];
    }
    ipvs_backend* b = s_backends.push();
    if (b) *b = key;
    return b;
}

// A service line: "TCP  C0A80016:0CEA wlc" or "FWM  0000000A wlc".
bool parse_service(const char* line, ipvs_backend* service) noexcept {
    *service = ipvs_backend{};
    const char* p = line;
    char proto[16], where[80];
    if (!net_next_word(p, proto, sizeof proto) || !net_next_word(p, where, sizeof where))
        return false;
    // The word buffer is larger than the field, so the length is checked before the strcpy.
    if (!name_part_ok(proto) || std::strlen(proto) >= sizeof service->proto) return false;
    std::strcpy(service->proto, proto);
    // A firewall-mark service has no address: local_address stays empty, the port is "0" and the
    // mark keeps its text as printed, leading zeros included. The parsed number serves only to
    // check the word.
    if (std::strcmp(proto, "FWM") == 0) {
        uint64_t mark;
        if (!hex_word(where, mark) || std::strlen(where) >= sizeof service->mark) return false;
        std::strcpy(service->mark, where);
        std::strcpy(service->local_port, "0");
        return true;
    }
    return parse_endpoint(where, service->local_address, service->local_port);
}

// A backend line: "  -> C0A85216:0CEA      Tunnel  100    248        2".
bool add_backend(const char* line, const ipvs_backend& service) noexcept {
    // True also for a line that is skipped as unreadable; false means only that the table could
    // not grow, which ends the whole reading.
    const char* p = line;
    char word[80];
    if (!net_next_word(p, word, sizeof word) || std::strcmp(word, "->") != 0) return true;
    // Brings the service's half of the identity, with the figures still zero from parse_service.
    ipvs_backend key = service;
    if (!net_next_word(p, word, sizeof word) ||
        !parse_endpoint(word, key.remote_address, key.remote_port))
        return true;
    uint64_t v[3];
    if (!net_next_word(p, word, sizeof word)) return true;  // the forwarding method
    // All three figures are parsed before the table is touched, so a malformed line leaves no
    // half-filled backend.
    for (auto& x : v) {
        if (!net_next_word(p, word, sizeof word) || word[0] == '-') return true;
        const char* q = word;
        if (!io::scan_u64(q, x) || *q) return true;
    }
    ipvs_backend* b = find_or_add(key);
    if (!b) return false;
    // Two lines for one backend with weights 100 and 50 give 150.
    b->weight += v[0];
    b->active += v[1];
    b->inactive += v[2];
    return true;
}

bool read_backends() noexcept {
    // Emptied first, or the sums of the previous reading would be added to.
    s_backends.clear();
    io::LineReader file("/proc/net/ip_vs");
    if (!file.ok()) return false;
    char line[512];
    // A file that ends within its headings counts as read, with no backends.
    for (int i = 0; i < 3; ++i)
        if (!file.next(line, sizeof line)) return true;
    ipvs_backend service{};
    bool in_service = false;
    while (file.next(line, sizeof line)) {
        // Backend lines are indented, service lines are not. After a service line that fails to
        // parse, in_service drops its backends, which would otherwise be counted under a
        // half-filled service.
        if (line[0] != ' ' && line[0] != '\t') {
            in_service = parse_service(line, &service);
            continue;
        }
        if (in_service && !add_backend(line, service)) return false;
    }
    return true;
}

}  // namespace

void write_ipvs_metrics(Exposition& e) noexcept {
    static const struct {
        const char* telvar;
        const char* node;
        const char* unit;
        const char* help;
    } kTotals[] = {
        {"telvar_ipvs_connections", "node_ipvs_connections", nullptr,
         "Connections the virtual server made."},
        {"telvar_ipvs_incoming_packets", "node_ipvs_incoming_packets", nullptr,
         "Packets the virtual server took in."},
        {"telvar_ipvs_outgoing_packets", "node_ipvs_outgoing_packets", nullptr,
         "Packets the virtual server sent out."},
        {"telvar_ipvs_incoming_bytes", "node_ipvs_incoming_bytes", "bytes",
         "Bytes the virtual server took in."},
        {"telvar_ipvs_outgoing_bytes", "node_ipvs_outgoing_bytes", "bytes",
         "Bytes the virtual server sent out."},
    };
    uint64_t totals[5];
    // Without the totals nothing is written, the backends included; if only the backends fail, the
    // totals already written stay.
    if (!read_totals(totals)) return;
    for (int i = 0; i < 5; ++i) {
        e.family(kTotals[i].telvar, kTotals[i].node, expo_type::counter, kTotals[i].unit,
                 kTotals[i].help);
        e.sample(totals[i]);
    }
    if (!read_backends()) return;
    static const struct {
        const char* telvar;
        const char* node;
        const char* help;
    } kBackends[] = {
        {"telvar_ipvs_backend_connections_active", "node_ipvs_backend_connections_active",
         "Active connections of the backend."},
        {"telvar_ipvs_backend_connections_inactive", "node_ipvs_backend_connections_inactive",
         "Inactive connections of the backend."},
        {"telvar_ipvs_backend_weight", "node_ipvs_backend_weight", "The backend's weight."},
    };
    // One pass over the table per family keeps the samples of a family together under its heading.
    // The choice by i below must follow the order of kBackends.
    for (int i = 0; i < 3; ++i) {
        e.family(kBackends[i].telvar, kBackends[i].node, expo_type::gauge, nullptr,
                 kBackends[i].help);
        for (uint32_t k = 0; k < s_backends.count; ++k) {
            const ipvs_backend& b = s_backends.data[k];
            expo_label l[] = {{"local_address", b.local_address}, {"local_mark", b.mark},
                              {"local_port", b.local_port},       {"proto", b.proto},
                              {"remote_address", b.remote_address}, {"remote_port", b.remote_port}};
            e.sample(l, 6, i == 0 ? b.active : i == 1 ? b.inactive : b.weight);
        }
    }
}

void ipvs_release() noexcept { s_backends.release(); }

}  // namespace tv
