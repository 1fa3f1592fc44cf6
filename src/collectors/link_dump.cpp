// One RTM_GETLINK dump over a route-netlink socket: the links, their
// counters (IFLA_STATS64, the statistics /proc/net/dev prints) and the bytes
// that tell whether a link is still the one it was.
//
// A socket per dump rather than one kept open: the host process holds no
// descriptor of ours between calls (it may fork, or close descriptors it did
// not open), and no answer left over from a broken dump can be read as part
// of the next one. Opening it costs a few microseconds beside the dump.
#include "collectors/link_dump.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "io/netlink.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// The answers of one dump; the kernel writes at most a few pages at a time.
alignas(8) uint8_t s_answer[64 * 1024];

link_table s_links;
const link_table* s_last = nullptr;
bool s_spare = false;  // s_last not yet handed out a second time
uint32_t s_seq = 0;

// What makes a link's identity: every attribute whose change can change a
// sysfs attribute the interface families read. Never the counters or the
// per-family data (IFLA_STATS*, IFLA_AF_SPEC), which move all the time.
constexpr uint16_t kIdentity[] = {
    IFLA_IFNAME,  IFLA_MTU,     IFLA_TXQLEN,          IFLA_OPERSTATE,        IFLA_LINKMODE,
    IFLA_GROUP,   IFLA_LINK,    IFLA_CARRIER,         IFLA_CARRIER_CHANGES,  IFLA_CARRIER_UP_COUNT,
    IFLA_CARRIER_DOWN_COUNT,    IFLA_ADDRESS,         IFLA_BROADCAST,        IFLA_IFALIAS,
    IFLA_PROTO_DOWN,            IFLA_PROMISCUITY,     IFLA_ALLMULTI,
};
constexpr uint16_t kHighestType = IFLA_ALLMULTI;

bool append(link_record& r, const void* p, size_t n) noexcept {
    if (r.identity_len + n > sizeof r.identity) return false;
    std::memcpy(r.identity + r.identity_len, p, n);
    r.identity_len = static_cast<uint16_t>(r.identity_len + n);
    return true;
}

// The identity bytes of the link; an identity too large to hold (no kernel
// makes one) is left empty, which no stored identity equals.
void make_identity(link_record& r, const ifinfomsg& ifi, const rtattr* const* attrs) noexcept {
    r.identity_len = 0;
    bool ok = append(r, &ifi.ifi_type, sizeof ifi.ifi_type) &&
              append(r, &ifi.ifi_index, sizeof ifi.ifi_index) &&
              append(r, &ifi.ifi_flags, sizeof ifi.ifi_flags);
    for (uint16_t type : kIdentity) {
        if (!ok) break;
        const rtattr* a = attrs[type];
        uint16_t len = a ? static_cast<uint16_t>(RTA_PAYLOAD(a)) : 0xffff;  // absent
        ok = append(r, &type, sizeof type) && append(r, &len, sizeof len) &&
             (!a || append(r, RTA_DATA(a), len));
    }
    if (!ok) r.identity_len = 0;
}

// The columns of /proc/net/dev from the kernel's statistics, summed as the
// kernel sums them there.
void set_counters(link_record& r, const rtnl_link_stats64& s, size_t len) noexcept {
    link_counters& c = r.c;
    c.rx_bytes = s.rx_bytes;
    c.rx_packets = s.rx_packets;
    c.rx_errors = s.rx_errors;
    c.rx_dropped = s.rx_dropped + s.rx_missed_errors;
    c.rx_fifo = s.rx_fifo_errors;
    c.rx_frame = s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors;
    c.rx_compressed = s.rx_compressed;
    c.rx_multicast = s.multicast;
    c.tx_bytes = s.tx_bytes;
    c.tx_packets = s.tx_packets;
    c.tx_errors = s.tx_errors;
    c.tx_dropped = s.tx_dropped;
    c.tx_fifo = s.tx_fifo_errors;
    c.tx_colls = s.collisions;
    c.tx_carrier = s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors +
                   s.tx_heartbeat_errors;
    c.tx_compressed = s.tx_compressed;
    r.has_counters = true;
    // Kernels before 4.6 end the statistics before it.
    r.has_nohandler = len >= offsetof(rtnl_link_stats64, rx_nohandler) + sizeof s.rx_nohandler;
    r.nohandler = r.has_nohandler ? s.rx_nohandler : 0;
}

// One RTM_NEWLINK message; false when it is malformed.
bool parse_link(const nlmsghdr* h, link_table& table) noexcept {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    ifinfomsg ifi;
    std::memcpy(&ifi, NLMSG_DATA(h), sizeof ifi);
    const rtattr* attrs[kHighestType + 1] = {};
    const uint8_t* p = static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof ifi);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(h) + h->nlmsg_len;
    while (end - p >= static_cast<long>(sizeof(rtattr))) {
        const rtattr* a = reinterpret_cast<const rtattr*>(p);
        if (a->rta_len < sizeof(rtattr) || a->rta_len > end - p) return false;
        uint16_t type = a->rta_type & NLA_TYPE_MASK;
        if (type <= kHighestType) attrs[type] = a;
        p += RTA_ALIGN(a->rta_len);
    }
    const rtattr* name = attrs[IFLA_IFNAME];
    if (!name || RTA_PAYLOAD(name) == 0) return false;
    link_record* r = table.push();
    if (!r) return true;  // no room: the link is left out, the answer still read
    r->index = ifi.ifi_index;
    r->flags = ifi.ifi_flags;
    size_t n = strnlen(static_cast<const char*>(RTA_DATA(name)), RTA_PAYLOAD(name));
    if (n >= sizeof r->name) n = sizeof r->name - 1;
    std::memcpy(r->name, RTA_DATA(name), n);
    r->name[n] = '\0';
    if (const rtattr* s = attrs[IFLA_STATS64]) {
        rtnl_link_stats64 stats{};
        size_t len = RTA_PAYLOAD(s) < sizeof stats ? RTA_PAYLOAD(s) : sizeof stats;
        std::memcpy(&stats, RTA_DATA(s), len);
        // Shorter than the first kernels' statistics: not the counters.
        if (len >= offsetof(rtnl_link_stats64, rx_nohandler)) set_counters(*r, stats, len);
    }
    r->has_allmulti = attrs[IFLA_ALLMULTI] != nullptr;
    make_identity(*r, ifi, attrs);
    return true;
}

bool send_request(int fd, uint32_t seq) noexcept {
    struct {
        nlmsghdr h;
        ifinfomsg ifi;
    } req;
    std::memset(&req, 0, sizeof req);
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.ifi.ifi_family = AF_UNSPEC;
    return io::netlink_send(fd, &req, req.h.nlmsg_len);
}

bool read_dump(int fd, uint32_t seq, link_table& table) noexcept {
    if (!send_request(fd, seq)) return false;
    for (;;) {
        ssize_t n = io::netlink_receive(fd, s_answer, sizeof s_answer);
        if (n <= 0) return false;
        int rc = parse_link_answer(s_answer, static_cast<size_t>(n), seq, table);
        if (rc <= 0) return rc == 0;
    }
}

// A fixture tree under a root prefix stands for another machine: the
// kernel's own links are not its links unless the system-call seam answers
// for the kernel too.
bool dump_allowed() noexcept {
    return io::root()[0] == '\0' || io::sys().socket != io::default_sys().socket;
}

const link_table* take_dump() noexcept {
    s_links.clear();
    if (!dump_allowed()) return nullptr;
    int fd = io::sys().socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    bool ok = read_dump(fd, ++s_seq, s_links);
    io::sys().close(fd);
    return ok ? &s_links : nullptr;
}

}  // namespace

int parse_link_answer(const uint8_t* data, size_t len, uint32_t seq, link_table& table) noexcept {
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= len) {
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(data + off);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - off) return -1;
        if (h->nlmsg_seq != seq) return -1;
        // Links came or went while the kernel wrote the dump: it may miss one.
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) return -1;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) return -1;
        if (h->nlmsg_type == RTM_NEWLINK && !parse_link(h, table)) return -1;
        off += NLMSG_ALIGN(h->nlmsg_len);
    }
    return off >= len ? 1 : -1;
}

const link_table* dump_links() noexcept {
    s_last = take_dump();
    s_spare = true;
    return s_last;
}

const link_table* reuse_links() noexcept {
    if (!s_spare) s_last = take_dump();
    s_spare = false;
    return s_last;
}

void link_dump_release() noexcept {
    s_links.release();
    s_last = nullptr;
    s_spare = false;
}

}  // namespace tv
