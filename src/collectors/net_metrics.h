// The network families of the metrics exposition beside the interface
// counters (collectors/interfaces.h): interface attributes, the protocol
// counters, socket and queue figures, softnet, connection tracking, the
// neighbour table, bonds and the IP virtual server. Each writer reads its
// kernel files once per exposition and writes nothing when they are missing.
#pragma once

#include <cstdio>
#include <cstring>

#include "collectors/link_dump.h"
#include "core/exposition.h"

namespace tv {

void write_netclass_metrics(Exposition& e) noexcept;    // /sys/class/net
void write_netstat_metrics(Exposition& e) noexcept;     // /proc/net/{netstat,snmp,snmp6}
void write_sockstat_metrics(Exposition& e) noexcept;    // /proc/net/sockstat{,6}
void write_softnet_metrics(Exposition& e) noexcept;     // /proc/net/softnet_stat
void write_conntrack_metrics(Exposition& e) noexcept;   // nf_conntrack_* and its stat
void write_arp_metrics(Exposition& e) noexcept;         // /proc/net/arp
void write_udp_queue_metrics(Exposition& e) noexcept;   // /proc/net/udp{,6}
void write_bonding_metrics(Exposition& e) noexcept;     // /sys/class/net/bonding_masters
void write_ipvs_metrics(Exposition& e) noexcept;        // /proc/net/ip_vs{,_stats}

// Cleanup: the tables that grow with the interfaces and CPUs.
void netclass_release() noexcept;
void softnet_release() noexcept;
void arp_release() noexcept;
void bonding_release() noexcept;
void ipvs_release() noexcept;
inline void net_metrics_release() noexcept {
    netclass_release();
    softnet_release();
    arp_release();
    bonding_release();
    ipvs_release();
    link_dump_release();
}

// A family whose type differs between the two name sets: the node exporter
// writes some counters as gauges or without a type, telvar types them as
// what they are.
inline void typed_family(Exposition& e, const char* telvar_name, expo_type telvar_type,
                         const char* node_name, expo_type node_type, const char* unit,
                         const char* help) noexcept {
    bool node = e.names() == expo_names::node;
    e.family(telvar_name, node_name, node ? node_type : telvar_type, unit, help);
}

// A part of a metric name taken from a kernel file: letters, digits and
// underscores only, so the name stays a name whatever the file holds.
inline bool name_part_ok(const char* s) noexcept {
    if (!*s) return false;
    for (; *s; ++s) {
        char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

// Appends word to out (of cap bytes, holding len) in snake case, as telvar's
// names are: "TcpExt" "tcp_ext", "TCPSynRetrans" "tcp_syn_retrans", "TCP" "tcp".
inline size_t append_snake(char* out, size_t len, size_t cap, const char* word) noexcept {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (size_t i = 0; word[i] && len + 2 < cap; ++i) {
        char c = word[i];
        // A word starts at a capital after a small letter or digit, and at
        // the last capital of a run that a small letter follows.
        bool starts = i > 0 && upper(c) &&
                      (lower_or_digit(word[i - 1]) ||
                       (upper(word[i - 1]) && word[i + 1] >= 'a' && word[i + 1] <= 'z'));
        if (starts) out[len++] = '_';
        out[len++] = upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out[len] = '\0';
    return len;
}

// The two names of a family made of parts (a protocol and a field), kept
// until the next family is begun: the node exporter's keep the kernel's
// words, telvar's are in snake case.
struct family_names {
    char telvar[256];
    char node[128];
    // False, the names unset, when a part is no name's or they do not fit.
    bool set(const char* telvar_prefix, const char* node_prefix, const char* a,
             const char* b) noexcept {
        if (!name_part_ok(a) || !name_part_ok(b)) return false;
        int n = std::snprintf(node, sizeof node, "%s%s_%s", node_prefix, a, b);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof node) return false;
        // Snake case at most doubles a part.
        size_t len = std::strlen(telvar_prefix);
        if (len + 2 * (std::strlen(a) + std::strlen(b)) + 2 >= sizeof telvar) return false;
        std::memcpy(telvar, telvar_prefix, len);
        len = append_snake(telvar, len, sizeof telvar, a);
        telvar[len++] = '_';
        append_snake(telvar, len, sizeof telvar, b);
        return true;
    }
};

// The next word of a line into word (cut to cap - 1 bytes), p moved past
// it; false at the line's end.
inline bool net_next_word(const char*& p, char* word, size_t cap) noexcept {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p || *p == '\n') return false;
    size_t n = 0;
    for (; *p && *p != ' ' && *p != '\t' && *p != '\n'; ++p)
        if (n + 1 < cap) word[n++] = *p;
    word[n] = '\0';
    return true;
}

}  // namespace tv
