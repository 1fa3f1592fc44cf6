// The network families of the metrics exposition: interface counters and
// attributes, the protocol counters, socket and queue figures, softnet,
// connection tracking and the neighbour table. Each writer reads its kernel
// files once per exposition and writes nothing when they are missing.
#pragma once

#include <cstdio>

#include "core/exposition.h"

namespace tv {

void write_netdev_metrics(Exposition& e) noexcept;      // /proc/net/dev
void write_netclass_metrics(Exposition& e) noexcept;    // /sys/class/net
void write_netstat_metrics(Exposition& e) noexcept;     // /proc/net/{netstat,snmp,snmp6}
void write_sockstat_metrics(Exposition& e) noexcept;    // /proc/net/sockstat{,6}
void write_softnet_metrics(Exposition& e) noexcept;     // /proc/net/softnet_stat
void write_conntrack_metrics(Exposition& e) noexcept;   // nf_conntrack_* and its stat
void write_arp_metrics(Exposition& e) noexcept;         // /proc/net/arp
void write_udp_queue_metrics(Exposition& e) noexcept;   // /proc/net/udp{,6}

// Cleanup: the tables that grow with the interfaces and CPUs.
void netdev_release() noexcept;
void netclass_release() noexcept;
void softnet_release() noexcept;
void arp_release() noexcept;
inline void net_metrics_release() noexcept {
    netdev_release();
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

// The two names of a family made of parts (a protocol and a field), kept
// until the next family is begun.
struct family_names {
    char telvar[128];
    char node[128];
    void set(const char* telvar_prefix, const char* node_prefix, const char* a,
             const char* b) noexcept {
        std::snprintf(telvar, sizeof telvar, "%s%s_%s", telvar_prefix, a, b);
        std::snprintf(node, sizeof node, "%s%s_%s", node_prefix, a, b);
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
