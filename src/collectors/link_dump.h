// The machine's network links as one route-netlink dump (RTM_GETLINK): each
// link's index, name, flags, counters since boot and the bytes of what makes
// its identity, for the metrics writers of the interface counters and
// attributes. The table is kept until cleanup and grows only with the links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/table.h"

namespace tv {

// The counters of /proc/net/dev, each column summed as the kernel sums it
// there from the same statistics.
struct link_counters {
    uint64_t rx_bytes, rx_packets, rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed,
        rx_multicast;
    uint64_t tx_bytes, tx_packets, tx_errors, tx_dropped, tx_fifo, tx_colls, tx_carrier,
        tx_compressed;
};

// Room for every identity attribute at its largest: the name (16), two
// hardware addresses (32 each), the alias (256) and the fixed-size rest.
constexpr size_t kLinkIdentityCap = 768;

struct link_record {
    int32_t index;
    uint32_t flags;  // ifi_flags
    char name[64];
    bool has_counters;   // the dump carried IFLA_STATS64
    bool has_nohandler;  // and it was long enough for rx_nohandler
    bool has_allmulti;   // IFLA_ALLMULTI (newer kernels)
    link_counters c;
    uint64_t nohandler;
    // ifi_type, ifi_index, ifi_flags and each identity attribute as type,
    // length and bytes, in a fixed order: equal bytes, same identity.
    uint16_t identity_len;
    uint8_t identity[kLinkIdentityCap];
};

using link_table = heap_table<link_record>;

// A dump of the links now; nullptr when the socket cannot be had, the kernel
// refuses the dump or its answer breaks off.
const link_table* dump_links() noexcept;

// What the last dump_links gave, handed out once more: the exposition writes
// the interface counters and right after them the interface attributes, and
// one dump serves both. Any later call takes a dump of its own.
const link_table* reuse_links() noexcept;

// Parses one answer of the dump (a recv's bytes) into table, for the reader
// and its tests: 1 for more to come, 0 at its end, -1 when it breaks.
int parse_link_answer(const uint8_t* data, size_t len, uint32_t seq, link_table& table) noexcept;

void link_dump_release() noexcept;

}  // namespace tv
