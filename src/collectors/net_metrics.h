// The network families of the metrics exposition beside the interface
// counters (collectors/interfaces.h): interface attributes, the protocol
// counters, socket and queue figures, softnet, connection tracking and the
// neighbour table. Each writer reads its kernel files once per exposition
// and writes nothing when they are missing.
#pragma once

#include <cstdio>

#include "core/exposition.h"

namespace tv {

void write_netclass_metrics(Exposition& e) noexcept;    // /sys/class/net
void write_netstat_metrics(Exposition& e) noexcept;     // /proc/net/{netstat,snmp,snmp6}
void write_sockstat_metrics(Exposition& e) noexcept;    // /proc/net/sockstat{,6}
void write_softnet_metrics(Exposition& e) noexcept;     // /proc/net/softnet_stat
void write_conntrack_metrics(Exposition& e) noexcept;   // nf_conntrack_* and its stat
void write_arp_metrics(Exposition& e) noexcept;         // /proc/net/arp
void write_udp_queue_metrics(Exposition& e) noexcept;   // /proc/net/udp{,6}

// Cleanup: the tables that grow with the interfaces and CPUs.
void netclass_release() noexcept;
void softnet_release() noexcept;
void arp_release() noexcept;
inline void net_metrics_release() noexcept {
    netclass_release();
    softnet_release();
    arp_release();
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

// The two names of a family made of parts (a protocol and a field), kept
// until the next family is begun.
struct family_names {
    char telvar[128];
    char node[128];
    // False, the names unset, when a part is no name's or they do not fit.
    bool set(const char* telvar_prefix, const char* node_prefix, const char* a,
             const char* b) noexcept {
        if (!name_part_ok(a) || !name_part_ok(b)) return false;
        int t = std::snprintf(telvar, sizeof telvar, "%s%s_%s", telvar_prefix, a, b);
        int n = std::snprintf(node, sizeof node, "%s%s_%s", node_prefix, a, b);
        return t > 0 && n > 0 && static_cast<size_t>(t) < sizeof telvar &&
               static_cast<size_t>(n) < sizeof node;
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
