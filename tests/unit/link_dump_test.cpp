// The interface families from a link dump: the kernel's route-netlink
// answers given through the system-call seam, sysfs from a copy of the
// fixture machine. The dump stands for the same machine as the fixture's
// files, so both families must give the fixture's expected texts; the sysfs
// attributes are read again only when a link's identity in the dump moved.
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/interfaces.h"
#include "collectors/net_metrics.h"
#include "test_support.h"

using namespace tv;

namespace {

using std::string;

// IFF_DORMANT, which net/if.h leaves out (linux/if.h clashes with it).
constexpr unsigned kDormant = 1u << 17;

template <class T>
string bytes_of(const T& v) {
    return string(reinterpret_cast<const char*>(&v), sizeof v);
}

string attribute(uint16_t type, const string& data) {
    rtattr a{};
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(data.size()));
    a.rta_type = type;
    string s = bytes_of(a) + data;
    s.resize(RTA_ALIGN(s.size()), '\0');
    return s;
}

string u32(uint32_t v) { return bytes_of(v); }

string message(uint16_t type, uint32_t seq, const string& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    string s = bytes_of(h) + body;
    s.resize(NLMSG_ALIGN(s.size()), '\0');
    return s;
}

// One link as the kernel describes it, with the attributes the families use.
struct fake_link {
    int index;
    string name;
    unsigned flags;
    uint32_t mtu = 1500;
    uint32_t carrier_changes = 0;
    bool has_stats = true;
    size_t stats_len = sizeof(rtnl_link_stats64);
    rtnl_link_stats64 stats{};

    string describe(uint32_t seq) const {
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = index;
        ifi.ifi_flags = flags;
        string body = bytes_of(ifi);
        body += attribute(IFLA_IFNAME, name + string(1, '\0'));
        body += attribute(IFLA_MTU, u32(mtu));
        body += attribute(IFLA_CARRIER_CHANGES, u32(carrier_changes));
        body += attribute(IFLA_ALLMULTI, u32(0));
        if (has_stats) body += attribute(IFLA_STATS64, bytes_of(stats).substr(0, stats_len));
        return message(RTM_NEWLINK, seq, body);
    }
};

// The fixture machine's links: /proc/net/dev's counters split into the
// kernel's statistics that its columns sum; bond0 has none (the file
// lacks it), wlan0's end before rx_nohandler, as older kernels' do.
std::vector<fake_link> fixture_links() {
    fake_link lo{1, "lo", IFF_UP | IFF_LOOPBACK};
    lo.stats.rx_bytes = lo.stats.tx_bytes = 279670535;
    lo.stats.rx_packets = lo.stats.tx_packets = 260821;
    fake_link eth0{2, "eth0", IFF_UP | IFF_BROADCAST, 1500, 2};
    rtnl_link_stats64& s = eth0.stats;
    s.rx_bytes = UINT64_MAX;
    s.rx_packets = 7430;
    s.rx_errors = 3;
    s.rx_dropped = 3, s.rx_missed_errors = 1;
    s.rx_fifo_errors = 5;
    s.rx_length_errors = 1, s.rx_over_errors = 2, s.rx_crc_errors = 1, s.rx_frame_errors = 2;
    s.rx_compressed = 7;
    s.multicast = 8;
    s.tx_bytes = 551690;
    s.tx_packets = 6668;
    s.tx_errors = 9;
    s.tx_dropped = 10;
    s.tx_fifo_errors = 11;
    s.collisions = 12;
    s.tx_carrier_errors = 4, s.tx_aborted_errors = 3, s.tx_window_errors = 2,
    s.tx_heartbeat_errors = 4;
    s.tx_compressed = 14;
    s.rx_nohandler = 3;
    fake_link wlan0{3, "wlan0", IFF_BROADCAST};
    wlan0.stats_len = offsetof(rtnl_link_stats64, rx_nohandler);
    fake_link bond0{4, "bond0", IFF_UP | IFF_BROADCAST | IFF_MASTER};
    bond0.has_stats = false;
    return {lo, eth0, wlan0, bond0};
}

// The kernel's side: each dump answered from links, two links a recv, then
// NLMSG_DONE; or the socket refused, or the dump refused with an error.
struct FakeKernel {
    std::vector<fake_link> links = fixture_links();
    bool refuse_socket = false;
    bool refuse_dump = false;
    string (*answer)(uint32_t seq) = nullptr;  // in place of the links' answer
    std::deque<string> queued;
    int dumps = 0;
};
FakeKernel* s_kernel;

int fake_socket(int domain, int, int protocol) {
    if (s_kernel->refuse_socket || domain != AF_NETLINK || protocol != NETLINK_ROUTE) {
        errno = EACCES;
        return -1;
    }
    return 555;
}

ssize_t fake_sendmsg(int, const msghdr* msg, int) {
    nlmsghdr req;
    std::memcpy(&req, msg->msg_iov[0].iov_base, sizeof req);
    if (req.nlmsg_type != RTM_GETLINK || !(req.nlmsg_flags & NLM_F_DUMP)) return -1;
    ++s_kernel->dumps;
    uint32_t seq = req.nlmsg_seq;
    if (s_kernel->refuse_dump) {
        nlmsgerr e{};
        e.error = -EPERM;
        s_kernel->queued.push_back(message(NLMSG_ERROR, seq, bytes_of(e)));
        return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
    }
    if (s_kernel->answer) {
        s_kernel->queued.push_back(s_kernel->answer(seq));
        return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
    }
    string chunk;
    for (size_t i = 0; i < s_kernel->links.size(); ++i) {
        chunk += s_kernel->links[i].describe(seq);
        if (i % 2 == 1) s_kernel->queued.push_back(std::move(chunk)), chunk.clear();
    }
    s_kernel->queued.push_back(chunk + message(NLMSG_DONE, seq, u32(0)));
    return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
}

ssize_t fake_recv(int, void* buf, size_t cap, int, sockaddr* from, socklen_t* len) {
    if (s_kernel->queued.empty()) {
        errno = EAGAIN;
        return -1;
    }
    string chunk = s_kernel->queued.front();
    s_kernel->queued.pop_front();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::memcpy(from, &kernel, std::min<size_t>(*len, sizeof kernel));
    std::memcpy(buf, chunk.data(), std::min(cap, chunk.size()));
    return static_cast<ssize_t>(chunk.size());
}

int fake_close(int) {
    s_kernel->queued.clear();
    return 0;
}

using writer = tvtest::expo_writer;
using tvtest::all_four;
constexpr auto render = tvtest::render_exposition;

std::string expected(const char* name) {
    return tvtest::read_text(std::string(TELVAR_FIXTURES) + "/net_families.expected/" + name +
                             ".txt");
}

// The samples of the node-named text whose lines begin with prefix.
std::string samples(writer w, const std::string& prefix) {
    std::istringstream in(render(w, expo_format::prometheus, expo_names::node));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
}

class LinkDump : public ::testing::Test {
protected:
    void SetUp() override {
        s_kernel = &kernel;
        seam->socket = fake_socket;
        seam->sendmsg = fake_sendmsg;
        seam->recvfrom = fake_recv;
        seam->close = fake_close;
        restore_fixture();
    }
    void restore_fixture() {
        std::filesystem::copy(std::string(TELVAR_FIXTURES) + "/net_families", tree.path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        net_metrics_release();
        interfaces_release();
        s_kernel = nullptr;
    }
    FakeKernel kernel;
    tvtest::SysSeam seam;
    tvtest::TempTree tree;
};

const std::string kNet = "/sys/class/net/";

}  // namespace

TEST_F(LinkDump, BothFamiliesOfTheDumpAreThoseOfTheFiles) {
    // Today's files say nothing of the counters: the dump alone has them.
    tree.write("/proc/net/dev", "");
    tree.remove(kNet + "eth0/statistics");
    tree.remove(kNet + "lo/statistics");
    EXPECT_EQ(all_four(write_interface_metrics), expected("netdev"));
    EXPECT_EQ(all_four(write_netclass_metrics), expected("netclass"));
}

// One dump serves the counters and the attributes written after them.
TEST_F(LinkDump, TheAttributesUseTheDumpOfTheCountersBeforeThem) {
    render(write_interface_metrics, expo_format::prometheus, expo_names::node);
    render(write_netclass_metrics, expo_format::prometheus, expo_names::node);
    EXPECT_EQ(kernel.dumps, 1);
    render(write_netclass_metrics, expo_format::prometheus, expo_names::node);
    EXPECT_EQ(kernel.dumps, 2);
}

TEST_F(LinkDump, RefusedNetlinkReadsTheFiles) {
    for (bool socket : {true, false}) {
        kernel.refuse_socket = socket;
        kernel.refuse_dump = !socket;
        EXPECT_EQ(all_four(write_interface_metrics), expected("netdev")) << socket;
        EXPECT_EQ(all_four(write_netclass_metrics), expected("netclass")) << socket;
        net_metrics_release();
    }
}

// An answer that breaks off or is not the dump's is no list of the links:
// the files are read as without netlink.
TEST_F(LinkDump, BrokenAnswersReadTheFiles) {
    using answer = string (*)(uint32_t);
    const struct {
        const char* what;
        answer make;
    } kCases[] = {
        {"a message running past the answer",
         [](uint32_t seq) { return fixture_links()[0].describe(seq).substr(0, 40); }},
        {"an attribute running past its message",
         [](uint32_t seq) {
             string m = fixture_links()[0].describe(seq);
             rtattr a{};
             a.rta_len = 4000;
             a.rta_type = IFLA_MTU;
             return m.substr(0, NLMSG_LENGTH(sizeof(ifinfomsg))) + bytes_of(a);
         }},
        {"the answer of another request",
         [](uint32_t seq) {
             return fixture_links()[0].describe(seq + 1) + message(NLMSG_DONE, seq + 1, u32(0));
         }},
        {"a dump the kernel says was interrupted",
         [](uint32_t seq) {
             string m = fixture_links()[0].describe(seq);
             nlmsghdr h;
             std::memcpy(&h, m.data(), sizeof h);
             h.nlmsg_flags |= NLM_F_DUMP_INTR;
             std::memcpy(m.data(), &h, sizeof h);
             return m + message(NLMSG_DONE, seq, u32(0));
         }},
        {"a link without a name",
         [](uint32_t seq) {
             ifinfomsg ifi{};
             ifi.ifi_index = 7;
             return message(RTM_NEWLINK, seq, bytes_of(ifi)) + message(NLMSG_DONE, seq, u32(0));
         }},
    };
    for (const auto& c : kCases) {
        kernel.answer = c.make;
        EXPECT_EQ(all_four(write_interface_metrics), expected("netdev")) << c.what;
        EXPECT_EQ(all_four(write_netclass_metrics), expected("netclass")) << c.what;
        net_metrics_release();
    }
}

// An attribute whose file changed while the link's identity in the dump did
// not keeps the value read; a change in the dump has the files read again.
TEST_F(LinkDump, AttributesAreReadAgainWhenTheLinksIdentityMoves) {
    const struct {
        const char* file;
        const char* value;
        void (*move)(fake_link&);
        const char* before;
        const char* after;
    } kCases[] = {
        {"mtu", "9000\n", [](fake_link& l) { l.mtu = 9000; },
         "node_network_mtu_bytes{device=\"eth0\"} 1500\n",
         "node_network_mtu_bytes{device=\"eth0\"} 9000\n"},
        {"carrier_changes", "4\n", [](fake_link& l) { l.carrier_changes = 4; },
         "node_network_carrier_changes_total{device=\"eth0\"} 2\n",
         "node_network_carrier_changes_total{device=\"eth0\"} 4\n"},
        {"dormant", "1\n", [](fake_link& l) { l.flags |= kDormant; },
         "node_network_dormant{device=\"eth0\"} 0\n",
         "node_network_dormant{device=\"eth0\"} 1\n"},
        // Taken down: its flags moved.
        {"iflink", "7\n", [](fake_link& l) { l.flags &= ~IFF_UP; },
         "node_network_iface_link{device=\"eth0\"} 2\n",
         "node_network_iface_link{device=\"eth0\"} 7\n"},
    };
    for (const auto& c : kCases) {
        std::string prefix(c.before, std::strchr(c.before, '}') + 1);
        EXPECT_EQ(samples(write_netclass_metrics, prefix), c.before) << c.file;
        tree.write(kNet + "eth0/" + c.file, c.value);
        EXPECT_EQ(samples(write_netclass_metrics, prefix), c.before) << c.file;
        c.move(kernel.links[1]);
        EXPECT_EQ(samples(write_netclass_metrics, prefix), c.after) << c.file;
        kernel.links = fixture_links();
        restore_fixture();
        net_metrics_release();
    }
}

// What the dump cannot vouch for is read every time: the address's assign
// type, and while the link is up its speed and duplex.
TEST_F(LinkDump, AttributesTheDumpDoesNotShowAreReadEveryTime) {
    const struct {
        const char* file;
        const char* value;
        const char* prefix;
        const char* sample;
    } kCases[] = {
        {"addr_assign_type", "3\n", "node_network_address_assign_type{device=\"eth0\"}",
         "node_network_address_assign_type{device=\"eth0\"} 3\n"},
        {"speed", "10000\n", "node_network_speed_bytes{device=\"eth0\"}",
         "node_network_speed_bytes{device=\"eth0\"} 1250000000\n"},
        {"duplex", "half\n", "node_network_info{address=\"02:fc:00:00:00:01\"",
         "node_network_info{address=\"02:fc:00:00:00:01\",broadcast=\"ff:ff:ff:ff:ff:ff\","
         "device=\"eth0\",duplex=\"half\",ifalias=\"uplink \\\"west\\\"\",operstate=\"up\"} 1\n"},
    };
    render(write_netclass_metrics, expo_format::prometheus, expo_names::node);
    for (const auto& c : kCases) {
        tree.write(kNet + "eth0/" + c.file, c.value);
        // bond0 has eth0's address but no duplex file.
        std::string got = samples(write_netclass_metrics, c.prefix);
        if (std::strcmp(c.file, "duplex") == 0) got = got.substr(got.find("node_network_info{", 1));
        EXPECT_EQ(got, c.sample) << c.file;
    }
}

TEST_F(LinkDump, LinksThatComeAndGoAreReadAndDropped) {
    EXPECT_EQ(samples(write_netclass_metrics, "node_network_iface_id"),
              "node_network_iface_id{device=\"bond0\"} 4\n"
              "node_network_iface_id{device=\"eth0\"} 2\n"
              "node_network_iface_id{device=\"lo\"} 1\n"
              "node_network_iface_id{device=\"wlan0\"} 3\n");
    kernel.links.erase(kernel.links.begin() + 2);  // wlan0
    fake_link veth{9, "veth1", IFF_UP};
    kernel.links.push_back(veth);
    tree.write(kNet + "veth1/ifindex", "9\n");
    EXPECT_EQ(samples(write_netclass_metrics, "node_network_iface_id"),
              "node_network_iface_id{device=\"bond0\"} 4\n"
              "node_network_iface_id{device=\"eth0\"} 2\n"
              "node_network_iface_id{device=\"lo\"} 1\n"
              "node_network_iface_id{device=\"veth1\"} 9\n");
    EXPECT_EQ(samples(write_interface_metrics, "node_network_receive_packets_total"),
              "node_network_receive_packets_total{device=\"eth0\"} 7430\n"
              "node_network_receive_packets_total{device=\"veth1\"} 0\n");
}
