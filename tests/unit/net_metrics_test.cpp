// The network families of the metrics exposition on a fixture machine: each
// writer's whole text in both name sets and both formats against checked-in
// files, and the cases the files do not show (older kernels' layouts, lines
// out of step, files missing).
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "collectors/interfaces.h"
#include "collectors/net_metrics.h"
#include "test_support.h"

using namespace tv;

namespace {

using writer = tvtest::expo_writer;
using tvtest::all_four;
using tvtest::read_text;
constexpr auto render = tvtest::render_exposition;

const struct {
    const char* name;
    writer write;
} kWriters[] = {
    {"netdev", write_interface_metrics},       {"netclass", write_netclass_metrics},
    {"netstat", write_netstat_metrics},     {"sockstat", write_sockstat_metrics},
    {"softnet", write_softnet_metrics},     {"conntrack", write_conntrack_metrics},
    {"arp", write_arp_metrics},             {"udp_queues", write_udp_queue_metrics},
    {"bonding", write_bonding_metrics},     {"ipvs", write_ipvs_metrics},
};

long fake_sysconf(int name) {
    if (name == _SC_PAGESIZE) return 4096;
    return sysconf(name);
}

std::string expected_path(const char* name) {
    return std::string(TELVAR_FIXTURES) + "/net_families.expected/" + name + ".txt";
}

class NetFamilies : public ::testing::Test {
protected:
    void SetUp() override { seam->sysconf = fake_sysconf; }
    void TearDown() override {
        net_metrics_release();
        interfaces_release();
    }
    tvtest::SysSeam seam;
};

}  // namespace

TEST_F(NetFamilies, EachWriterOfTheFixtureMachineInBothNameSetsAndFormats) {
    tvtest::FixtureRoot root("net_families");
    for (const auto& w : kWriters)
        EXPECT_EQ(all_four(w.write), read_text(expected_path(w.name))) << w.name;
}

// Writes the expected files anew; run by hand (--gtest_also_run_disabled_tests)
// after a deliberate change, then review the difference before committing it.
TEST_F(NetFamilies, DISABLED_WriteExpectedFiles) {
    tvtest::FixtureRoot root("net_families");
    for (const auto& w : kWriters) std::ofstream(expected_path(w.name)) << all_four(w.write);
}

TEST_F(NetFamilies, MissingFilesLeaveNoTrace) {
    tvtest::TempTree tree;
    const std::string nothing = all_four([](Exposition&) noexcept {});
    for (const auto& w : kWriters) EXPECT_EQ(all_four(w.write), nothing) << w.name;
}

// The line's place names the CPU, with or without the CPU column of newer
// kernels (which skip offline CPUs: the second line here is CPU 3); a line
// of fewer than three numbers is no CPU's.
TEST_F(NetFamilies, SoftnetCpuIsTheLinesPlace) {
    tvtest::TempTree tree;
    const struct {
        const char* file;
        const char* processed;
    } kCases[] = {
        {"00000005 00000000 00000001 0 0 0 0 0 0 0\n00000006 00000000 00000000 0 0 0 0 0 0 0\n",
         "node_softnet_processed_total{cpu=\"0\"} 5\nnode_softnet_processed_total{cpu=\"1\"} 6\n"},
        {"00000005 0 0 0 0 0 0 0 0 0 0 0 00000000 0 0\n"
         "0000000a 0 0 0 0 0 0 0 0 0 0 0 00000003 0 0\n",
         "node_softnet_processed_total{cpu=\"0\"} 5\nnode_softnet_processed_total{cpu=\"1\"} 10\n"},
        {"00000005 00000001\nzz\n00000007 0 0\n",
         "node_softnet_processed_total{cpu=\"2\"} 7\n"},
    };
    for (const auto& c : kCases) {
        tree.write("/proc/net/softnet_stat", c.file);
        std::string text = render(write_softnet_metrics, expo_format::prometheus, expo_names::node);
        std::string processed;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("node_softnet_processed_total{", 0) == 0) processed += line + "\n";
        EXPECT_EQ(processed, c.processed) << c.file;
    }
}

// A names line must have its values line, of the same protocol, next; a
// field whose value is not a number is left out.
TEST_F(NetFamilies, NetstatPairsOutOfStepAndBadValuesAreLeftOut) {
    tvtest::TempTree tree;
    tree.write("/proc/net/snmp",
               "Tcp: ActiveOpens InSegs\n"
               "Udp: InDatagrams NoPorts OutDatagrams\n"
               "Udp: 5 x7 9\n"
               "Icmp: InMsgs OutMsgs\n"
               "Icmp: 3\n");
    EXPECT_EQ(render(write_netstat_metrics, expo_format::prometheus, expo_names::node),
              "# HELP node_netstat_Udp_InDatagrams The kernel's Udp InDatagrams statistic.\n"
              "# TYPE node_netstat_Udp_InDatagrams untyped\n"
              "node_netstat_Udp_InDatagrams 5\n"
              "# HELP node_netstat_Udp_OutDatagrams The kernel's Udp OutDatagrams statistic.\n"
              "# TYPE node_netstat_Udp_OutDatagrams untyped\n"
              "node_netstat_Udp_OutDatagrams 9\n"
              "# HELP node_netstat_Icmp_InMsgs The kernel's Icmp InMsgs statistic.\n"
              "# TYPE node_netstat_Icmp_InMsgs untyped\n"
              "node_netstat_Icmp_InMsgs 3\n");
}

// Family names are made of the files' words: a word that is no name's part
// (a space, a dash, bytes beyond ASCII) leaves its value out, never writes a
// line Prometheus cannot read.
TEST_F(NetFamilies, WordsThatAreNoNamesLeaveTheirValuesOut) {
    tvtest::TempTree tree;
    const struct {
        const char* path;
        const char* text;
        writer write;
        const char* samples;
    } kCases[] = {
        {"/proc/net/sockstat6", "TCP6ni :use 7\nRAW\xb2: inuse 1\nUDP6: in-use 2 inuse 3\n",
         write_sockstat_metrics, "node_sockstat_UDP6_inuse 3\n"},
        {"/proc/net/snmp", "Tc-p: InErrs\nTc-p: 1\nUdp: In\xc3\xa9rrors InErrors\nUdp: 2 3\n",
         write_netstat_metrics, "node_netstat_Udp_InErrors 3\n"},
        {"/proc/net/snmp6", "Udp6In{Errors 4\nUdp6InErrors 3\n", write_netstat_metrics,
         "node_netstat_Udp6_InErrors 3\n"},
    };
    for (const auto& c : kCases) {
        tree.write(c.path, c.text);
        std::string text = render(c.write, expo_format::prometheus, expo_names::node);
        std::string samples;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line[0] != '#') samples += line + "\n";
        EXPECT_EQ(samples, c.samples) << c.path;
        tree.remove(c.path);
    }
}
