// The protocol counters of /proc/net/netstat, /proc/net/snmp and
// /proc/net/snmp6: the fields operators watch (segments, retransmits, listen
// drops, datagrams, errors, octets), one family per field as the node
// exporter names them.
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// The files are a few kilobytes; a longer one loses its last lines only.
char s_text[65536];

bool one_of(const char* field, const char* const* names) noexcept {
    for (; *names; ++names)
        if (std::strcmp(field, *names) == 0) return true;
    return false;
}

// The fields shown, as the node exporter picks them by default.
bool shown(const char* proto, const char* field) noexcept {
    static const char* const kErrors[] = {"InErrors", "InErrs", nullptr};
    static const char* const kOctets[] = {"InOctets", "OutOctets", nullptr};
    static const char* const kMsgs[] = {"InMsgs", "OutMsgs", nullptr};
    static const char* const kTcp[] = {"ActiveOpens", "InSegs",      "OutSegs",   "OutRsts",
                                       "PassiveOpens", "RetransSegs", "CurrEstab", nullptr};
    static const char* const kUdp[] = {"InDatagrams", "OutDatagrams", "NoPorts", "RcvbufErrors",
                                       "SndbufErrors", nullptr};
    static const char* const kTcpExt[] = {"TCPSynRetrans", "TCPTimeouts", nullptr};
    auto is = [proto](const char* name) { return std::strcmp(proto, name) == 0; };
    if (one_of(field, kErrors)) return true;
    if (is("Ip")) return std::strcmp(field, "Forwarding") == 0;
    if (is("Ip6") || is("IpExt")) return one_of(field, kOctets);
    if (is("Icmp") || is("Icmp6")) return one_of(field, kMsgs);
    if (is("TcpExt"))
        return io::starts_with(field, "Listen") || io::starts_with(field, "Syncookies") ||
               one_of(field, kTcpExt);
    if (is("Tcp")) return one_of(field, kTcp);
    if (is("Udp") || is("Udp6")) return one_of(field, kUdp);
    return false;
}

// Gauges among the fields shown; the rest count since boot.
bool is_gauge(const char* proto, const char* field) noexcept {
    return (std::strcmp(proto, "Tcp") == 0 && std::strcmp(field, "CurrEstab") == 0) ||
           (std::strcmp(proto, "Ip") == 0 && std::strcmp(field, "Forwarding") == 0);
}

void write_field(Exposition& e, const char* proto, const char* field, const char* value) noexcept {
    if (!shown(proto, field)) return;
    int64_t v;
    const char* p = value;
    if (!io::scan_i64(p, v) || (*p && *p != ' ' && *p != '\n')) return;
    static family_names names;
    static char help[160];
    if (!names.set("telvar_netstat_", "node_netstat_", proto, field)) return;
    std::snprintf(help, sizeof help, "The kernel's %s %s statistic.", proto, field);
    typed_family(e, names.telvar, is_gauge(proto, field) ? expo_type::gauge : expo_type::counter,
                 names.node, expo_type::untyped, nullptr, help);
    if (v >= 0) e.sample(static_cast<uint64_t>(v));
    else e.sample(static_cast<double>(v));
}

// Reads the whole file into s_text; the end of its last complete line, or
// null when the file cannot be read.
const char* read_whole(const char* path) noexcept {
    ssize_t n = shared_read(path, s_text, sizeof s_text);
    if (n <= 0) return nullptr;
    char* end = std::strrchr(s_text, '\n');
    if (!end) return nullptr;
    end[1] = '\0';
    return end + 1;
}

// Lines in pairs: "Proto: Name Name ..." then "Proto: value value ...".
void write_paired_file(Exposition& e, const char* path) noexcept {
    if (!read_whole(path)) return;
    const char* line = s_text;
    while (*line) {
        const char* names = line;
        const char* values = std::strchr(names, '\n');
        if (!values || !values[1]) break;
        ++values;
        const char* next = std::strchr(values, '\n');
        line = next ? next + 1 : values + std::strlen(values);
        const char* colon = std::strchr(names, ':');
        const char* vcolon = std::strchr(values, ':');
        size_t plen = colon ? static_cast<size_t>(colon - names) : 0;
        if (!colon || !vcolon || colon > values || plen == 0 || plen >= 32 ||
            static_cast<size_t>(vcolon - values) != plen ||
            std::strncmp(names, values, plen) != 0) {
            // Out of step: start again at the second line.
            line = values;
            continue;
        }
        char proto[32];
        std::memcpy(proto, names, plen);
        proto[plen] = '\0';
        const char* pn = colon + 1;
        const char* pv = vcolon + 1;
        char field[64], value[32];
        while (net_next_word(pn, field, sizeof field) && net_next_word(pv, value, sizeof value))
            write_field(e, proto, field, value);
    }
}

// Lines "Ip6InOctets   123": the protocol is the name up to its first 6.
void write_snmp6(Exposition& e) noexcept {
    if (!read_whole("/proc/net/snmp6")) return;
    for (const char* line = s_text; *line;) {
        const char* end = std::strchr(line, '\n');
        const char* p = line;
        line = end ? end + 1 : line + std::strlen(line);
        char name[96], value[32];
        if (!net_next_word(p, name, sizeof name) || !net_next_word(p, value, sizeof value))
            continue;
        char* six = std::strchr(name, '6');
        if (!six || !six[1]) continue;
        char proto[32];
        size_t plen = static_cast<size_t>(six - name) + 1;
        if (plen >= sizeof proto) continue;
        std::memcpy(proto, name, plen);
        proto[plen] = '\0';
        write_field(e, proto, six + 1, value);
    }
}

}  // namespace

void write_netstat_metrics(Exposition& e) noexcept {
    write_paired_file(e, "/proc/net/netstat");
    write_paired_file(e, "/proc/net/snmp");
    write_snmp6(e);
}

}  // namespace tv
