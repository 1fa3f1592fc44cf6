/*
 * Tests the per-interface addresses, totals and rates with a scripted interface list in place of
 * getifaddrs and a /proc/net/dev of the test's own. The list decides which interfaces are rows and
 * in what order; the file supplies their byte counters, matched by name. Rates need two
 * collections, because the library keeps each reading for the next call, so a test alternates
 * between writing the file and calling collect(). The scripted list is shared by all tests and is
 * replaced at the start of those that collect.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "collectors/network.h"
#include "fake_ifaddrs.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using tvtest::fake_freeifaddrs;
using tvtest::fake_getifaddrs;
using FakeIf = tvtest::FakeAddr;
// The one list the fake calls read. Changing it between two collections is how a test makes
// interfaces come and go.
tvtest::FakeAddrList& g_list = tvtest::fake_addr_list();

// A temporary tree for /proc/net/dev and a fake interface list.
struct NetRig {
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    // Replaces the whole list, not just its entries, so a free count or a forced errno left by an
    // earlier test does not carry over.
    explicit NetRig(std::vector<FakeIf> ifs) {
        g_list = tvtest::FakeAddrList{};
        g_list.entries = std::move(ifs);
        seam->getifaddrs = fake_getifaddrs;
        seam->freeifaddrs = fake_freeifaddrs;
    }
    void dev(const std::string& lines) const {
        tree.write("/proc/net/dev",
                   "Inter-|   Receive                            |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes"
                   "    packets errs drop fifo colls carrier compressed\n" +
                       lines);
    }
};

// One /proc/net/dev line as the kernel writes it, name right-aligned.
std::string line(const std::string& name, uint64_t recv, uint64_t sent) {
    // Pads to six characters, so eth0 gets two spaces. The test on the size keeps the unsigned
    // subtraction from wrapping for longer names.
    std::string pad(name.size() < 6 ? 6 - name.size() : 0, ' ');
    // Received bytes are the first of the sixteen numbers and sent bytes the ninth; the packet
    // counts stay constant.
    return pad + name + ": " + std::to_string(recv) +
           "      10    0    0    0     0          0         0 " + std::to_string(sent) +
           "      20    0    0    0     0       0          0\n";
}

// Starts the count at -1, so a call that never sets it yields an empty result instead of unfilled
// rows. A failing status is reported but does not stop the test, so callers that index the result
// rely on a row being there.
std::vector<telvar_net_t> collect(double elapsed, int capacity = TELVAR_MAX_NETS) {
    std::vector<telvar_net_t> r(capacity);
    int n = -1;
    EXPECT_EQ(telvar_collect_network(r.data(), &n, capacity, elapsed), 0);
    r.resize(n < 0 ? 0 : n);
    return r;
}

std::string json(const std::vector<telvar_net_t>& v) {
    tvtest::OwnedBuf b;
    serialize_nets(&b, v.data(), static_cast<int>(v.size()));
    return b.str();
}

TEST(Network, ListsInterfacesWithAnIpv4Address) {
    tvtest::FixtureRoot root("net_basic");
    tvtest::SysSeam seam;
    g_list = tvtest::FakeAddrList{};
    g_list.entries = {
        {"lo", AF_PACKET, ""},        {"eth0", AF_PACKET, ""},
        {"wlan0", AF_PACKET, ""},     {"docker0", AF_PACKET, ""},
        {"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_INET, "192.168.1.10"},
        {"eth0", AF_INET, "10.0.0.5"},  // a second IPv4 address: the first wins
        {"wlan0", AF_INET6, "fe80::1"},  // IPv6 only: not listed
        {"tun0", 0, ""},                 // no address at all
        {"bad8", AF_INET, "10.9.9.9"},   // its line has only eight numbers
        {"eth1", AF_INET, "172.16.0.2"},  // not in /proc/net/dev
        {"lo", AF_INET6, "::1"},
    };
    seam->getifaddrs = fake_getifaddrs;
    seam->freeifaddrs = fake_freeifaddrs;
    // Rows follow the order of the IPv4 entries. bad8 and eth1 have no usable counters but keep
    // their rows, with zeros; rates are 0 because this is the first reading.
    EXPECT_EQ(json(collect(1.0)),
              "[{\"name\":\"lo\",\"ip\":\"127.0.0.1\",\"up_bytes_sec\":0,\"down_bytes_sec\":0,"
              "\"total_sent\":123456,\"total_recv\":123456},"
              "{\"name\":\"eth0\",\"ip\":\"192.168.1.10\",\"up_bytes_sec\":0,\"down_bytes_sec\":0,"
              "\"total_sent\":1234567,\"total_recv\":9876543210},"
              "{\"name\":\"bad8\",\"ip\":\"10.9.9.9\",\"up_bytes_sec\":0,\"down_bytes_sec\":0,"
              "\"total_sent\":0,\"total_recv\":0},"
              "{\"name\":\"eth1\",\"ip\":\"172.16.0.2\",\"up_bytes_sec\":0,\"down_bytes_sec\":0,"
              "\"total_sent\":0,\"total_recv\":0}]");
    // The list from getifaddrs belongs to the caller, so one collection must free it exactly once.
    EXPECT_EQ(g_list.freed, 1);
}

TEST(Network, RatesFromByteCounters) {
    NetRig rig({{"eth0", AF_INET, "10.0.0.2"}});
    rig.dev(line("eth0", 5000000, 7000));
    std::vector<telvar_net_t> n = collect(1.0);
    EXPECT_EQ(n[0].down_bytes_sec, 0u);  // first sight
    EXPECT_EQ(n[0].total_recv, 5000000u);
    rig.dev(line("eth0", 8000000, 8000));
    n = collect(2.0);
    // (8000000 - 5000000) / 2 s = 1500000, and (8000 - 7000) / 2 s = 500.
    EXPECT_EQ(n[0].down_bytes_sec, 1500000u);
    EXPECT_EQ(n[0].up_bytes_sec, 500u);
    EXPECT_EQ(n[0].total_recv, 8000000u);
    EXPECT_EQ(n[0].total_sent, 8000u);

    // Reset: the received rate is 0, the total shows the smaller value at once
    // and the next reading measures from it.
    rig.dev(line("eth0", 100, 9000));
    n = collect(1.0);
    EXPECT_EQ(n[0].down_bytes_sec, 0u);
    // Each direction is judged alone: sent still gives 9000 - 8000 while received was reset.
    EXPECT_EQ(n[0].up_bytes_sec, 1000u);
    EXPECT_EQ(n[0].total_recv, 100u);
    rig.dev(line("eth0", 1100, 9000));
    n = collect(1.0);
    EXPECT_EQ(n[0].down_bytes_sec, 1000u);
    EXPECT_EQ(n[0].up_bytes_sec, 0u);
}

TEST(Network, TinyElapsedChangesNoCounter) {
    NetRig rig({{"eth0", AF_INET, "10.0.0.2"}});
    rig.dev(line("eth0", 1000, 1000));
    collect(1.0);
    rig.dev(line("eth0", 3000, 2000));
    // Too short a time to divide by: the rates are 0 and the stored reading stays at 1000 and
    // 1000. The next call then gives 5000 - 1000 = 4000; had this one replaced the base, it would
    // give 2000 and lose traffic.
    std::vector<telvar_net_t> n = collect(0.001);
    EXPECT_EQ(n[0].down_bytes_sec, 0u);
    EXPECT_EQ(n[0].up_bytes_sec, 0u);
    EXPECT_EQ(n[0].total_recv, 3000u);  // totals are current all the same
    rig.dev(line("eth0", 5000, 2000));
    n = collect(1.0);
    EXPECT_EQ(n[0].down_bytes_sec, 4000u);  // from the first reading
    EXPECT_EQ(n[0].up_bytes_sec, 1000u);
}

TEST(Network, CapacityKeepsTheFirstInListOrder) {
    NetRig rig(
        {{"a", AF_INET, "10.0.0.1"}, {"b", AF_INET, "10.0.0.2"}, {"c", AF_INET, "10.0.0.3"}});
    // The file lists the names in reverse, so the rows show that order comes from the interface
    // list and counters are matched by name.
    rig.dev(line("c", 1, 1) + line("b", 2, 2) + line("a", 3, 3));
    std::vector<telvar_net_t> n = collect(1.0, 2);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_STREQ(n[0].name, "a");
    EXPECT_EQ(n[0].total_recv, 3u);
    EXPECT_STREQ(n[1].name, "b");
    EXPECT_EQ(n[1].total_recv, 2u);
}

TEST(Network, Failures) {
    NetRig rig({{"eth0", AF_INET, "10.0.0.2"}});
    // No /proc/net/dev: listed with totals and rates 0, no message.
    telvar_set_error("before");
    std::vector<telvar_net_t> n = collect(1.0);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].total_recv, 0u);
    EXPECT_STREQ(telvar_last_error(), "before");

    // No interfaces is a success with no rows, unlike a failed call.
    g_list.entries.clear();
    EXPECT_EQ(collect(1.0).size(), 0u);

    telvar_net_t r[2];
    int count = 7;
    // Refused arguments return -1 before anything is written: the count stays 7 and the message
    // stays as it was.
    EXPECT_EQ(telvar_collect_network(nullptr, &count, 2, 1.0), -1);
    EXPECT_EQ(telvar_collect_network(r, nullptr, 2, 1.0), -1);
    EXPECT_EQ(telvar_collect_network(r, &count, 0, 1.0), -1);
    EXPECT_EQ(count, 7);
    EXPECT_STREQ(telvar_last_error(), "before");

    // A failing getifaddrs does set the count to 0 and leaves a message; the JSON call turns the
    // failure into an empty array.
    g_list.fail_errno = EMFILE;
    EXPECT_EQ(telvar_collect_network(r, &count, 2, 1.0), -1);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(telvar_last_error(), "getifaddrs failed: Too many open files");
    EXPECT_STREQ(telvar_network(), "[]");
    telvar_cleanup();
}

// Container hosts create and remove veth interfaces all day; the counter
// table keeps only names /proc/net/dev still lists, so new ones get rates.
TEST(Network, ManyInterfacesOverTimeStillGetRates) {
    NetRig rig({});
    for (int i = 0; i < 100; ++i) {
        std::string name = "veth" + std::to_string(i);
        g_list.entries = {{"lo", AF_INET, "127.0.0.1"}, {name, AF_INET, "10.1.0.1"}};
        // lo falls from 10 back to 0 at the start of each later round, a reset that becomes its
        // new base; the second reading then gives 10 / 2 s = 5.
        rig.dev(line("lo", 0, 0) + line(name, 0, 0));
        collect(1.0);
        rig.dev(line("lo", 10, 0) + line(name, 3000000, 1000));
        std::vector<telvar_net_t> n = collect(2.0);
        ASSERT_EQ(n.size(), 2u);
        ASSERT_EQ(n[1].down_bytes_sec, 1500000u) << name;
        ASSERT_EQ(n[1].up_bytes_sec, 500u) << name;
        ASSERT_EQ(n[0].down_bytes_sec, 5u) << name;
    }
}

// An interface that lost its IPv4 address while traffic went out over IPv6
// has no reading to measure its first row back from: not 50 MiB in a second.
TEST(Network, AnInterfaceBackWithItsAddressStartsANewReading) {
    NetRig rig({{"eth0", AF_INET, "10.0.0.2"}});
    rig.dev(line("eth0", 0, 0));
    collect(1.0);
    g_list.entries.clear();
    rig.dev(line("eth0", 0, 52428800));
    // Collecting while eth0 has no address must drop its reading of 0, though the file still lists
    // it. Otherwise its return would show 52428800 bytes a second.
    collect(1.0);
    g_list.entries = {{"eth0", AF_INET, "10.0.0.2"}};
    EXPECT_EQ(collect(1.0)[0].up_bytes_sec, 0u);
    rig.dev(line("eth0", 2000, 52428800));
    EXPECT_EQ(collect(1.0)[0].down_bytes_sec, 2000u);
}

// An alias label is an address of its device, not an interface of its own:
// the device is listed once, with its first IPv4 address and its counters.
TEST(Network, AnAliasLabelIsItsDevice) {
    // vB appears only through its label, and must still be listed under the device name, which is
    // the one the file's counters carry.
    NetRig rig({{"vA", AF_INET, "10.9.0.1"},
                {"vA:1", AF_INET, "10.9.0.2"},
                {"vB:0", AF_INET, "10.9.1.1"}});
    rig.dev(line("vA", 0, 0) + line("vB", 0, 0));
    collect(1.0);
    rig.dev(line("vA", 1000000, 0) + line("vB", 10, 0));
    std::vector<telvar_net_t> n = collect(1.0);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_STREQ(n[0].name, "vA");
    EXPECT_STREQ(n[0].ip, "10.9.0.1");
    EXPECT_EQ(n[0].down_bytes_sec, 1000000u);
    EXPECT_EQ(n[0].total_recv, 1000000u);
    EXPECT_STREQ(n[1].name, "vB");
    EXPECT_STREQ(n[1].ip, "10.9.1.1");
    EXPECT_EQ(n[1].total_recv, 10u);
}

TEST(Network, SerializesExactJson) {
    EXPECT_EQ(json({}), "[]");
    telvar_net_t n[2];
    std::memset(n, 0, sizeof n);
    std::strcpy(n[0].name, "lo");
    std::strcpy(n[0].ip, "127.0.0.1");
    n[0].up_bytes_sec = 1;
    n[0].down_bytes_sec = 2;
    n[0].total_sent = 3;
    n[0].total_recv = 18446744073709551615ull;
    // The quote and the backslash must each gain a backslash in the JSON.
    std::strcpy(n[1].name, "we\"ird\\");
    EXPECT_EQ(json({n[0], n[1]}),
              "[{\"name\":\"lo\",\"ip\":\"127.0.0.1\",\"up_bytes_sec\":1,\"down_bytes_sec\":2,"
              "\"total_sent\":3,\"total_recv\":18446744073709551615},"
              "{\"name\":\"we\\\"ird\\\\\",\"ip\":\"\",\"up_bytes_sec\":0,\"down_bytes_sec\":0,"
              "\"total_sent\":0,\"total_recv\":0}]");
}

}  // namespace
