#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/interfaces.h"
#include "fake_ifaddrs.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using tvtest::FakeAddr;

// The fake address list in place of getifaddrs for one scope, with the
// interface tables of earlier readings dropped.
struct AddrSeam {
    tvtest::SysSeam seam;
    explicit AddrSeam(std::vector<FakeAddr> entries) {
        tvtest::fake_addr_list() = tvtest::FakeAddrList{};
        tvtest::fake_addr_list().entries = std::move(entries);
        seam->getifaddrs = tvtest::fake_getifaddrs;
        seam->freeifaddrs = tvtest::fake_freeifaddrs;
        tv::interfaces_release();
    }
    ~AddrSeam() { tv::interfaces_release(); }
};

std::string document(double elapsed) {
    tvtest::OwnedBuf b;
    tv::write_interfaces(&b, tv::caller_clock(elapsed));
    return b.str();
}

const std::vector<FakeAddr> kFixtureAddrs = {
    {"lo", AF_PACKET, "", -1},
    {"eth0", AF_PACKET, "", -1},
    {"lo", AF_INET, "127.0.0.1", 8},
    {"eth0", AF_INET, "192.168.1.10", 24},
    {"eth0:1", AF_INET, "10.0.0.5", 8},  // an alias label of eth0
    {"eth0", AF_INET6, "2001:db8::10", 64},
    {"eth0", AF_INET6, "fe80::5054:ff:fe12:3456", 64},
    {"eth00", AF_INET, "10.9.9.9", 32},     // not in sysfs, its name starts as eth0's
    {"br-lan", AF_INET, "172.16.0.1", -1},  // no netmask
    {"lo", AF_INET6, "::1", 128},
    {"tun0", 0, "", -1},
};

const char kNoRates[] =
    R"("rx_bytes_sec":null,"tx_bytes_sec":null,"rx_packets_sec":null,"tx_packets_sec":null})";

// Ordered by ifindex as ip lists them; loopback's all-zero MAC, an unreadable
// speed and "unknown" duplex are null; an interface without a usable
// /proc/net/dev line (tun0 has three numbers) has null counters.
TEST(Interfaces, EveryInterfaceOnAFixtureMachine) {
    tvtest::FixtureRoot root("net_interfaces");
    AddrSeam addrs(kFixtureAddrs);
    std::string nr = kNoRates;
    EXPECT_EQ(document(1.0),
              R"([{"name":"lo","mac":null,"ipv4":[{"address":"127.0.0.1","prefix":8}],)"
              R"("ipv6":[{"address":"::1","prefix":128}],"mtu":65536,"speed_mbps":null,)"
              R"("duplex":null,"operstate":"unknown","up":true,"rx_bytes_total":123456,)"
              R"("tx_bytes_total":123456,"rx_packets_total":100,"tx_packets_total":100,)"
              R"("rx_errors_total":0,"tx_errors_total":0,"rx_dropped_total":0,)"
              R"("tx_dropped_total":0,)" + nr +
              R"(,{"name":"eth0","mac":"52:54:00:12:34:56","ipv4":[{"address":"192.168.1.10",)"
              R"("prefix":24},{"address":"10.0.0.5","prefix":8}],"ipv6":[{"address":)"
              R"("2001:db8::10","prefix":64},{"address":"fe80::5054:ff:fe12:3456","prefix":64}],)"
              R"("mtu":1500,"speed_mbps":1000,"duplex":"full","operstate":"up","up":true,)"
              R"("rx_bytes_total":9876543210,"tx_bytes_total":1234567,)"
              R"("rx_packets_total":7654321,"tx_packets_total":23456,"rx_errors_total":3,)"
              R"("tx_errors_total":1,"rx_dropped_total":12,"tx_dropped_total":2,)" + nr +
              R"(,{"name":"wlan0","mac":"a4:c3:f0:aa:bb:cc","ipv4":[],"ipv6":[],"mtu":1500,)"
              R"("speed_mbps":null,"duplex":null,"operstate":"down","up":false,)"
              R"("rx_bytes_total":0,"tx_bytes_total":0,"rx_packets_total":0,)"
              R"("tx_packets_total":0,"rx_errors_total":0,"tx_errors_total":0,)"
              R"("rx_dropped_total":0,"tx_dropped_total":0,)" + nr +
              R"(,{"name":"br-lan","mac":"02:42:ac:11:00:01","ipv4":[{"address":"172.16.0.1",)"
              R"("prefix":null}],"ipv6":[],"mtu":1500,"speed_mbps":10000,"duplex":"half",)"
              R"("operstate":"dormant","up":true,"rx_bytes_total":18446744073709551615,)"
              R"("tx_bytes_total":7,"rx_packets_total":5,"tx_packets_total":8,)"
              R"("rx_errors_total":0,"tx_errors_total":9,"rx_dropped_total":0,)"
              R"("tx_dropped_total":10,)" + nr +
              R"(,{"name":"tun0","mac":null,"ipv4":[],"ipv6":[],"mtu":null,"speed_mbps":null,)"
              R"("duplex":null,"operstate":"unknown","up":null,"rx_bytes_total":null,)"
              R"("tx_bytes_total":null,"rx_packets_total":null,"tx_packets_total":null,)"
              R"("rx_errors_total":null,"tx_errors_total":null,"rx_dropped_total":null,)"
              R"("tx_dropped_total":null,)" + nr + "]");
    EXPECT_EQ(tvtest::fake_addr_list().freed, 1);
}

// A temporary machine whose interfaces and counters change between readings.
struct NetTree {
    tvtest::TempTree tree;
    AddrSeam addrs{{}};
    void add(const std::string& name, int ifindex) const {
        tree.write("/sys/class/net/" + name + "/ifindex", std::to_string(ifindex) + "\n");
    }
    void remove(const std::string& name) const {
        tree.remove("/sys/class/net/" + name + "/ifindex");
        tree.remove("/sys/class/net/" + name);
    }
    // Lines of "name rx_bytes rx_packets tx_bytes tx_packets".
    void dev(const std::vector<std::vector<std::string>>& rows) const {
        std::string text = "Inter-| heading\n face | heading\n";
        for (const auto& r : rows)
            text += r[0] + ": " + r[1] + " " + r[2] + " 0 0 0 0 0 0 " + r[3] + " " + r[4] +
                    " 0 0 0 0 0 0\n";
        tree.write("/proc/net/dev", text);
    }
};

// The four rates of one interface from a document, "" when it is not listed.
std::string rates_of(const std::string& doc, const std::string& name) {
    nlohmann::ordered_json j = tvtest::parse_json(doc);
    for (const auto& i : j)
        if (i["name"] == name)
            return i["rx_bytes_sec"].dump() + " " + i["tx_bytes_sec"].dump() + " " +
                   i["rx_packets_sec"].dump() + " " + i["tx_packets_sec"].dump();
    return "";
}

TEST(Interfaces, RatesFromTheCountersOfThePreviousReading) {
    NetTree net;
    net.add("eth0", 2);
    net.dev({{"eth0", "1000", "10", "500", "5"}});
    EXPECT_EQ(rates_of(document(1.0), "eth0"), "null null null null");
    net.dev({{"eth0", "4001", "13", "500", "8"}});
    std::string doc = document(2.0);
    EXPECT_EQ(rates_of(doc, "eth0"), "1500 0 1.5 1.5");
    EXPECT_NE(doc.find(R"("rx_packets_sec":1.50,"tx_packets_sec":1.50})"), std::string::npos) << doc;
    // Received went back (the interface was made anew): no rate for it this
    // time, and the next reading measures from the new value.
    net.dev({{"eth0", "100", "14", "700", "9"}});
    EXPECT_EQ(rates_of(document(1.0), "eth0"), "null 200 1.0 1.0");
    net.dev({{"eth0", "600", "14", "700", "9"}});
    EXPECT_EQ(rates_of(document(0.5), "eth0"), "1000 0 0.0 0.0");
}

// Short-lived interfaces (veth pairs of containers) leave their counters
// behind; one made again under an old name starts without rates.
TEST(Interfaces, InterfacesThatComeAndGo) {
    NetTree net;
    net.add("eth0", 2);
    net.add("veth1", 7);
    net.dev({{"eth0", "0", "0", "0", "0"}, {"veth1", "900", "9", "0", "0"}});
    document(1.0);
    net.remove("veth1");
    net.add("veth2", 8);
    net.dev({{"eth0", "100", "1", "0", "0"}, {"veth2", "50", "1", "0", "0"}});
    std::string doc = document(1.0);
    EXPECT_EQ(rates_of(doc, "veth1"), "");
    EXPECT_EQ(rates_of(doc, "veth2"), "null null null null");
    EXPECT_EQ(rates_of(doc, "eth0"), "100 0 1.0 0.0");
    net.remove("veth2");
    net.add("veth1", 9);
    net.dev({{"eth0", "200", "2", "0", "0"}, {"veth1", "10", "1", "0", "0"}});
    doc = document(1.0);
    EXPECT_EQ(rates_of(doc, "veth1"), "null null null null");
    EXPECT_EQ(rates_of(doc, "eth0"), "100 0 1.0 0.0");
}

// No cap: more interfaces than the network table of the original queries holds.
TEST(Interfaces, EveryOneOfManyInterfaces) {
    NetTree net;
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 100; ++i) {
        net.add("veth" + std::to_string(i), i + 1);
        rows.push_back({"veth" + std::to_string(i), std::to_string(i), "0", "0", "0"});
    }
    net.dev(rows);
    document(1.0);
    for (auto& r : rows) r[1] = std::to_string(std::stoi(r[1]) * 2);
    net.dev(rows);
    nlohmann::ordered_json j = tvtest::parse_json(document(1.0));
    ASSERT_EQ(j.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(j[i]["name"], "veth" + std::to_string(i));
        EXPECT_EQ(j[i]["rx_bytes_sec"], i);
    }
}

TEST(Interfaces, MissingSources) {
    tvtest::TempTree tree;
    AddrSeam addrs({{"lo", AF_INET, "127.0.0.1", 8}});
    // No /sys/class/net: the primary source, so an empty list and a message.
    telvar_set_error("before");
    EXPECT_EQ(document(1.0), "[]");
    EXPECT_STREQ(telvar_last_error(), "Failed to open /sys/class/net");

    // Only the directory: every attribute and counter is null.
    tree.mkdir("/sys/class/net/lo");
    EXPECT_EQ(document(1.0),
              R"([{"name":"lo","mac":null,"ipv4":[{"address":"127.0.0.1","prefix":8}],)"
              R"("ipv6":[],"mtu":null,"speed_mbps":null,"duplex":null,"operstate":null,)"
              R"("up":null,"rx_bytes_total":null,"tx_bytes_total":null,)"
              R"("rx_packets_total":null,"tx_packets_total":null,"rx_errors_total":null,)"
              R"("tx_errors_total":null,"rx_dropped_total":null,"tx_dropped_total":null,)" +
                  std::string(kNoRates) + "]");

    // getifaddrs failing: the addresses are unknown, not absent.
    tvtest::fake_addr_list().fail_errno = ENOMEM;
    std::string doc = document(1.0);
    EXPECT_NE(doc.find(R"("ipv4":null,"ipv6":null,)"), std::string::npos) << doc;
    EXPECT_STREQ(telvar_last_error(), "getifaddrs failed: Cannot allocate memory");
}

// Through the library: initialisation takes the first reading, so the first
// query already has rates; cleanup drops the tables.
TEST(Interfaces, FirstQueryAfterInitHasRates) {
    tvtest::FixtureRoot root("net_interfaces");
    AddrSeam addrs(kFixtureAddrs);
    telvar_cleanup();
    ASSERT_EQ(telvar_init(), 0);
    nlohmann::ordered_json j = tvtest::parse_json(telvar_interfaces());
    ASSERT_EQ(j.size(), 5u);
    EXPECT_EQ(j[1]["name"], "eth0");
    EXPECT_EQ(j[1]["rx_bytes_sec"], 0);
    EXPECT_EQ(j[1]["rx_packets_sec"], 0.0);
    EXPECT_TRUE(j[4]["rx_bytes_sec"].is_null());  // tun0 has no counters
    telvar_cleanup();
    j = tvtest::parse_json(telvar_interfaces());  // initialises again
    EXPECT_EQ(j[1]["tx_bytes_sec"], 0);
    telvar_cleanup();
}

}  // namespace

namespace {

// Tables that cannot grow: no list with interfaces missing, the fallback
// instead; with the list's growth only, every interface is listed but the
// previous readings cannot be kept, so none has rates.
TEST(Interfaces, TablesThatCannotGrow) {
    tvtest::FixtureRoot root("net_interfaces");
    AddrSeam addrs(kFixtureAddrs);
    tvtest::OwnedBuf b(1 << 16);
    std::string none, once;
    {
        tvtest::GrowthLimit limit(0);
        tv::write_interfaces(&b, tv::caller_clock(1.0));
        none = strbuf_text_or(&b, "[]");
        EXPECT_TRUE(b.b.cut);
        strbuf_reset(&b);
        limit.allow(1);
        tv::write_interfaces(&b, tv::caller_clock(1.0));
        strbuf_reset(&b);
        tv::write_interfaces(&b, tv::caller_clock(1.0));
        once = b.str();
    }
    EXPECT_EQ(none, "[]");
    nlohmann::ordered_json j = tvtest::parse_json(once);
    ASSERT_EQ(j.size(), 5u);
    for (const auto& i : j) EXPECT_TRUE(i["rx_bytes_sec"].is_null()) << i["name"];
}

}  // namespace
