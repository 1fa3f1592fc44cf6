// A machine with more processes than TELVAR_MAX_PROCS: the library's list,
// filter, tree and snapshot cover every one, and the counters measure every
// one. The fake /proc is written at test time rather than kept as files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "process_fakes.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;
using tvtest::parse_json;

constexpr int kFirst = 100;
constexpr int kCount = 3000;
constexpr int kLast = kFirst + kCount - 1;  // the newest process, and the busy one

// A forest of one root with ten children to a node, parents before children.
int parent_of(int pid) { return pid == kFirst ? 0 : kFirst + (pid - kFirst - 1) / 10; }

class ManyProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        seam->sysconf = procfake::sysconf;
        seam->getpwuid_r = procfake::getpwuid_r;
        tree.write("/proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 500000 kB\n");
        machine_step();
        for (int pid = kFirst; pid <= kLast; ++pid) proc(pid, 5);
    }

    void proc(int pid, uint64_t ticks) const {
        tree.write("/proc/" + std::to_string(pid) + "/stat",
                   procfake::stat_text(pid, "w" + std::to_string(pid), 'S', parent_of(pid), ticks,
                                       0, 1, 50, 10));
    }

    // The machine gains 1000 ticks: 4 CPUs, so a process gaining 250 has 100.00.
    void machine_step() {
        machine += 1000;
        tree.write("/proc/stat", procfake::machine_stat(machine));
    }

    // The busy process gains 250 ticks while the machine gains 1000.
    void busy_step() {
        machine_step();
        busy_ticks += 250;
        proc(kLast, busy_ticks);
    }

    std::vector<telvar_proc_t> walk(int capacity) {
        std::vector<telvar_proc_t> records(capacity);
        int32_t count = -1;
        EXPECT_EQ(telvar_collect_processes(records.data(), &count, capacity, 0, 1.0), 0);
        records.resize(count > 0 ? count : 0);
        return records;
    }

    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    uint64_t machine = 0;
    uint64_t busy_ticks = 5;
};

// The JSON members of one fake process, with its CPU share and CPU time.
string members(int pid, const char* share, const char* seconds) {
    string name = "w" + std::to_string(pid);
    return "\"pid\":" + std::to_string(pid) + ",\"name\":\"" + name + "\",\"cpu_percent\":" + share +
           ",\"memory_bytes\":40960,\"memory_percent\":0.00,\"status\":\"sleeping\",\"command\":\"[" +
           name + "]\",\"ppid\":" + std::to_string(parent_of(pid)) +
           ",\"user\":\"unknown\",\"threads\":1,\"read_bytes_sec\":0,\"write_bytes_sec\":0,\"nice\":0,\"start_ticks\":50,\"cpu_seconds\":" + seconds;
}

std::vector<int> pids_of(const nlohmann::ordered_json& list) {
    std::vector<int> out;
    for (const auto& p : list) out.push_back(p.at("pid").get<int>());
    return out;
}

std::vector<int> pid_range(int first, int last) {
    std::vector<int> out;
    for (int pid = first; pid <= last; ++pid) out.push_back(pid);
    return out;
}

TEST_F(ManyProcesses, ListFilterAndSnapshotSeeEveryProcess) {
    telvar_init();  // the first walk, so that the queries have shares

    busy_step();
    EXPECT_EQ(pids_of(parse_json(telvar_processes(0, 2))), pid_range(kFirst, kLast));

    busy_step();
    EXPECT_EQ(string(telvar_processes(1, 0)), "[{" + members(kLast, "100.00", "5.05") + "}]");

    telvar_set_process_filter("W3099");
    busy_step();
    EXPECT_EQ(string(telvar_processes(0, 0)), "[{" + members(kLast, "100.00", "7.55") + "}]");
    telvar_set_process_filter("w30");  // w300 to w309 and w3000 to w3099
    busy_step();
    std::vector<int> want = pid_range(300, 309);
    for (int pid = 3000; pid <= kLast; ++pid) want.push_back(pid);
    EXPECT_EQ(pids_of(parse_json(telvar_processes(0, 2))), want);
    telvar_set_process_filter(nullptr);

    busy_step();
    auto snap = parse_json(telvar_snapshot());
    busy_step();
    std::vector<int> busiest = {kLast};
    for (int pid = kFirst; pid < kFirst + 49; ++pid) busiest.push_back(pid);
    EXPECT_EQ(pids_of(snap.at("processes")), busiest);
    string text = telvar_snapshot();
    EXPECT_NE(text.find(",\"processes\":[{" + members(kLast, "100.00", "15.05") + "},{"), string::npos);
    telvar_cleanup();
}

void gather(const nlohmann::ordered_json& nodes, std::multiset<int>& seen) {
    for (const auto& n : nodes) {
        seen.insert(n.at("pid").get<int>());
        gather(n.at("children"), seen);
    }
}

const nlohmann::ordered_json* child(const nlohmann::ordered_json& node, int pid) {
    for (const auto& c : node.at("children"))
        if (c.at("pid") == pid) return &c;
    return nullptr;
}

TEST_F(ManyProcesses, TreeHoldsEveryProcessOnce) {
    telvar_init();
    busy_step();
    auto forest = parse_json(telvar_process_tree(0));
    ASSERT_EQ(forest.size(), 1u);
    std::multiset<int> seen;
    gather(forest, seen);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
    std::vector<int> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct, pid_range(kFirst, kLast));

    // The newest process under its parents 102, 129 and 399, first among its
    // brothers since it is the busiest.
    const auto& root = forest[0];
    ASSERT_EQ(root.at("pid"), kFirst);
    const auto* node = child(root, 102);
    ASSERT_NE(node, nullptr);
    node = child(*node, 129);
    ASSERT_NE(node, nullptr);
    node = child(*node, 399);
    ASSERT_NE(node, nullptr);
    std::vector<int> brothers = {kLast};
    for (int pid = 3091; pid < kLast; ++pid) brothers.push_back(pid);
    EXPECT_EQ(pids_of(node->at("children")), brothers);
    EXPECT_EQ(node->at("children")[0].at("cpu_percent").dump(), "100.0");
    telvar_cleanup();
}

TEST_F(ManyProcesses, CleanupFreesTheGrownTablesAndTheNextQueryGrowsThemAgain) {
    EXPECT_EQ(parse_json(telvar_processes(0, 2)).size(), static_cast<size_t>(kCount));
    telvar_cleanup();
    busy_step();
    EXPECT_EQ(pids_of(parse_json(telvar_processes(0, 2))), pid_range(kFirst, kLast));
    busy_step();
    EXPECT_EQ(string(telvar_processes(1, 0)), "[{" + members(kLast, "100.00", "5.05") + "}]");
    telvar_cleanup();
}

// The counter table holds every process the machine has: each one is measured
// from its own previous counters, also after many have ended and new ones came.
TEST_F(ManyProcesses, CountersMeasureEveryProcess) {
    auto share_of = [](int pid) { return static_cast<double>(pid % 7) * 10 * 100.0 * 4 / 1000; };
    walk(kCount);
    machine_step();
    for (int pid = kFirst; pid <= kLast; ++pid) proc(pid, 5 + (pid % 7) * 10);
    auto records = walk(kCount);
    ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
    for (const auto& r : records) ASSERT_DOUBLE_EQ(r.cpu_percent, share_of(r.pid)) << r.pid;

    // Every third ends; 2,600 new ones start, the newest pids of the machine:
    // the table grows again, out of one heap table into the next.
    constexpr int kNewFirst = 5000, kNewEnd = 7600, kLive = kCount - 1000 + 2600;
    for (int pid = kFirst; pid <= kLast; pid += 3) tree.remove("/proc/" + std::to_string(pid));
    for (int pid = kNewFirst; pid < kNewEnd; ++pid) proc(pid, 5);
    walk(kLive);
    machine_step();
    for (int pid = kFirst; pid <= kLast; ++pid)
        if ((pid - kFirst) % 3 != 0) proc(pid, 5 + (pid % 7) * 20);
    for (int pid = kNewFirst; pid < kNewEnd; ++pid) proc(pid, 5 + (pid % 7) * 10);
    records = walk(kLive);
    ASSERT_EQ(records.size(), static_cast<size_t>(kLive));
    for (const auto& r : records) ASSERT_DOUBLE_EQ(r.cpu_percent, share_of(r.pid)) << r.pid;
}

TEST_F(ManyProcesses, TheExportedWalkFillsAtMostTheCallersCapacity) {
    std::vector<telvar_proc_t> records(TELVAR_MAX_PROCS + 1);
    records[TELVAR_MAX_PROCS].pid = -42;
    int32_t count = -1;
    ASSERT_EQ(telvar_collect_processes(records.data(), &count, TELVAR_MAX_PROCS, 0, 1.0), 0);
    EXPECT_EQ(count, TELVAR_MAX_PROCS);
    EXPECT_EQ(records[TELVAR_MAX_PROCS].pid, -42);
}

}  // namespace
