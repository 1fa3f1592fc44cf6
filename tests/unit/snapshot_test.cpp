/*
 * Tests of the snapshot document: which processes it lists, what text it holds, and what one call
 * leaves in the history rings. The selection tests write rows straight into the library's global
 * process table and ask for indexes into it. The document tests call telvar_snapshot first and
 * then rebuild the expected text from the records it left in the same globals, so the order of the
 * two matters. The last test swaps the system calls and gives an empty tree, to pin the text and
 * samples of a machine with nothing to read.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collectors/battery.h"
#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/system.h"
#include "api/history.h"
#include "api/library.h"
#include "api/snapshot.h"
#include "processes/process.h"
#include "telvar.h"
#include "test_support.h"

using namespace tv;

namespace {

std::vector<telvar_proc_t> procs_with_shares(const std::vector<double>& shares) {
    std::vector<telvar_proc_t> v(shares.size());
    for (size_t i = 0; i < shares.size(); ++i) {
        // The pid falls as the index rises, so a tie broken by table position instead of pid would
        // come out in reverse and fail.
        v[i].pid = static_cast<int32_t>(1000 - i);  // collection order is not pid order
        v[i].cpu_percent = shares[i];
    }
    return v;
}

// The shares cycle through 0, 1.5 and 3.0, ten rows of each, so most neighbours in the result are
// ties. Asking for 50 of 30 rows must give 30.
TEST(SnapshotBusiest, AllOfFewerThanFiftyBusiestFirstTiesByPid) {
    std::vector<double> shares(30);
    for (int i = 0; i < 30; ++i) shares[i] = (i % 3) * 1.5;
    auto procs = procs_with_shares(shares);
    std::vector<int32_t> order(30);
    // The selection reads the global table, so the rows have to be there, in room reserved first,
    // before it runs.
    ASSERT_TRUE(s_procs.reserve(30, 30));
    std::copy(procs.begin(), procs.end(), s_procs.data);
    ASSERT_EQ(snapshot_busiest(30, 50, order.data()), 30);
    for (int i = 1; i < 30; ++i) {
        const auto& a = procs[order[i - 1]];
        const auto& b = procs[order[i]];
        ASSERT_TRUE(a.cpu_percent > b.cpu_percent ||
                    (a.cpu_percent == b.cpu_percent && a.pid < b.pid))
            << i;
    }
    EXPECT_EQ(procs[order[0]].cpu_percent, 3.0);
    // Share 3.0 falls on rows 2, 5, up to 29; row 29 has the smallest pid of these, 971.
    EXPECT_EQ(procs[order[0]].pid, 1000 - 29);
}

TEST(SnapshotBusiest, ExactlyFiftyOfAFullTable) {
    std::vector<double> shares(TELVAR_MAX_PROCS);
    // Rows 101 apart get the same share, so ties are spread over the table and not bunched
    // together.
    for (int i = 0; i < TELVAR_MAX_PROCS; ++i) shares[i] = (i * 37) % 101;
    auto procs = procs_with_shares(shares);
    std::vector<int32_t> order(TELVAR_MAX_PROCS);
    ASSERT_TRUE(s_procs.reserve(TELVAR_MAX_PROCS, TELVAR_MAX_PROCS));
    std::copy(procs.begin(), procs.end(), s_procs.data);
    ASSERT_EQ(snapshot_busiest(TELVAR_MAX_PROCS, 50, order.data()), 50);
    // A full sort with the library's own comparison is the reference. The pids are compared
    // because order holds indexes into the unsorted rows, and each pid is unique.
    std::vector<telvar_proc_t> sorted = procs;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return cmp_proc_cpu(&a, &b) < 0; });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(procs[order[i]].pid, sorted[i].pid) << i;
}

template <class F>
std::string written(F write) {
    tvtest::OwnedBuf b(16);
    write(&b.b);
    return b.str();
}

// The document the writers of each area give for the records the snapshot left.
std::string expected_document() {
    // Indexes are sorted, not records, because serialize_listed_process takes a position in the
    // table.
    std::vector<int32_t> sorted(static_cast<size_t>(s_procs_count));
    for (int32_t i = 0; i < s_procs_count; ++i) sorted[static_cast<size_t>(i)] = i;
    std::sort(sorted.begin(), sorted.end(),
              [](int32_t a, int32_t b) { return cmp_proc_cpu(&s_procs[a], &s_procs[b]) < 0; });
    // The cut comes after the sort; cutting first would keep the first 50 collected, not the 50
    // busiest.
    if (sorted.size() > 50) sorted.resize(50);
    std::string procs = "[";
    for (size_t i = 0; i < sorted.size(); ++i)
        procs += (i ? ",{" : "{") + written([&](strbuf* b) { serialize_listed_process(b, sorted[i]); }) + "}";
    procs += "]";
    return "{\"cpu\":" + written([](strbuf* b) { serialize_cpu(b, &s_cpu); }) +
           ",\"memory\":" + written([](strbuf* b) { serialize_mem(b, &s_mem); }) +
           ",\"disks\":" + written([](strbuf* b) { serialize_disks(b, s_disks, s_disks_count); }) +
           ",\"network\":" + written([](strbuf* b) { serialize_nets(b, s_nets, s_nets_count); }) +
           ",\"processes\":" + procs +
           ",\"gpu\":" + written([](strbuf* b) { serialize_gpu(b, &s_gpu); }) +
           ",\"battery\":" + written([](strbuf* b) { serialize_bat(b, &s_bat); }) +
           ",\"system\":" + written([](strbuf* b) { serialize_sys(b, &s_sys); }) + "}";
}

// The second round runs with earlier readings in place, where rates can differ from the first.
TEST(Snapshot, EachMemberIsTheAreaWritersText) {
    telvar_init();
    for (int i = 0; i < 2; ++i) {
        std::string doc = telvar_snapshot();
        EXPECT_EQ(doc, expected_document());
        auto json = tvtest::parse_json(doc);
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
        // This order is not alphabetical, so the check relies on the parser keeping members as
        // they stand in the text.
        EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "memory", "disks", "network", "processes",
                                                  "gpu", "battery", "system"}));
    }
    telvar_cleanup();
}

TEST(Snapshot, AddsExactlyOneSampleToEveryRing) {
    telvar_init();
    telvar_snapshot();
    int cores = std::min(s_cpu.per_core_count, TELVAR_MAX_CORES);
    for (int m = 0; m < 8; ++m) EXPECT_EQ(history_ring(m).count, 1) << m;
    for (int i = 0; i < cores; ++i) EXPECT_EQ(history_core_ring(i).count, 1) << i;
    EXPECT_EQ(history_core_ring(cores).count, 0);
    telvar_snapshot();
    for (int m = 0; m < 8; ++m) EXPECT_EQ(history_ring(m).count, 2) << m;
    telvar_cleanup();
}

// Success with a null list is a machine without interfaces, which is not the same as a failed
// call.
int no_interfaces(struct ifaddrs** out) {
    *out = nullptr;
    return 0;
}
void free_nothing(struct ifaddrs*) {}

TEST(Snapshot, NothingToReadGivesEmptyMembersAndZeroSamples) {
    tvtest::TempTree empty;
    tvtest::SysSeam seam;
    seam->getifaddrs = no_interfaces;
    seam->freeifaddrs = free_nothing;
    std::string doc = telvar_snapshot();
    // The search starts after the cpu member and stops as gpu opens, so the contents of those two,
    // battery and system are not pinned.
    EXPECT_NE(doc.find(",\"memory\":{\"total\":0,\"used\":0,\"available\":0,\"cached\":0,"
                       "\"swap_total\":0,\"swap_used\":0},\"disks\":[],\"network\":[],"
                       "\"processes\":[],\"gpu\":{"),
              std::string::npos)
        << doc;
    // One sample of zero is expected: a total of 0 or a rate with no earlier reading must still
    // add an entry, not leave the ring empty.
    for (int m : {HISTORY_MEMORY_PERCENT, HISTORY_NET_DOWN, HISTORY_NET_UP, HISTORY_DISK_READ,
                  HISTORY_DISK_WRITE})
        EXPECT_STREQ(telvar_history(m, 10), "[0.00]") << m;
    tvtest::parse_json(doc);
    telvar_cleanup();
}

}  // namespace
