#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "process_fakes.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;

// A forest as text: pid[children,...], roots separated by commas.
string shape(const nlohmann::ordered_json& nodes) {
    string out;
    for (const auto& node : nodes) {
        if (!out.empty()) out += ",";
        out += std::to_string(node["pid"].get<int>());
        if (!node["children"].empty()) out += "[" + shape(node["children"]) + "]";
    }
    return out;
}

string tree_shape(int limit) { return shape(tvtest::parse_json(telvar_process_tree(limit))); }

class TreeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        seam->sysconf = procfake::sysconf;
        seam->getpwuid_r = procfake::getpwuid_r;
    }
    tvtest::SysSeam seam;
};

// proc_tree: every share is 0, so the CPU order is the pid order.
// 1 systemd, 2 kthreadd (parent 0); 100 sshd under 1; 101 bash and 103 top
// under 100; 102 vim under 101; 200 kworker under 2; 300 whose parent 999 was
// not read; 400 its own parent; 500 and 501 each the other's parent.
TEST_F(TreeFixture, RootsAndPasses) {
    tvtest::FixtureRoot root("proc_tree");
    const string all = "1[100[101[102],103]],2[200],300,400,500[501]";
    EXPECT_EQ(tree_shape(0), all);
    EXPECT_EQ(tree_shape(-1), all);
    EXPECT_EQ(tree_shape(1), "1[100[101[102],103]]");
    EXPECT_EQ(tree_shape(4), "1[100[101[102],103]],2[200],300,400");  // no room for the loop
    EXPECT_EQ(tree_shape(5), all);
    EXPECT_EQ(tree_shape(100), all);
}

TEST_F(TreeFixture, FilteredOutParentMakesARoot) {
    tvtest::FixtureRoot root("proc_tree");
    telvar_set_process_filter("BASH");  // bash by name, vim by its command line
    EXPECT_EQ(tree_shape(0), "101[102]");
    telvar_set_process_filter("vim");
    EXPECT_STREQ(telvar_process_tree(0),
                 "[{\"pid\":102,\"name\":\"vim\",\"cpu_percent\":0.00,\"memory_bytes\":102400,"
                 "\"memory_percent\":0.01,\"status\":\"sleeping\",\"command\":\"vim "
                 "/home/alice/bash-notes\",\"ppid\":101,\"user\":\"root\",\"threads\":1,"
                 "\"read_bytes_sec\":0,\"write_bytes_sec\":0,\"nice\":0,\"start_ticks\":100,"
                 "\"cpu_seconds\":0.10,\"children\":[]}]");
    telvar_set_process_filter("nothing matches this");
    EXPECT_STREQ(telvar_process_tree(0), "[]");
}

// Fake processes whose CPU shares are set per walk.
class TreeShares : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        tree.write("/proc/meminfo", "MemTotal: 1000 kB\n");
    }
    // pid -> (ppid, ticks gained per walk); a share is ticks * 100 * 4 / 1000.
    void step() {
        machine += 1000;
        tree.write("/proc/stat", procfake::machine_stat(machine));
        for (auto& [pid, p] : procs) {
            p.ticks += p.per_walk;
            tree.write("/proc/" + std::to_string(pid) + "/stat",
                       procfake::stat_text(pid, "p" + std::to_string(pid), 'S', p.ppid, p.ticks, 0,
                                           1, 7, 1));
        }
    }
    string shape_after_step(int limit) {
        step();
        return tree_shape(limit);
    }
    struct P {
        int ppid;
        uint64_t per_walk;
        uint64_t ticks = 0;
    };
    tvtest::TempTree tree;
    std::map<int, P> procs;
    uint64_t machine = 0;
};

TEST_F(TreeShares, BusiestFirstAmongRootsAndChildren) {
    procs = {{1, {0, 1}}, {2, {0, 100}}, {10, {1, 20}}, {11, {1, 50}}, {12, {1, 20}}, {20, {2, 0}}};
    step();
    telvar_init();
    EXPECT_EQ(shape_after_step(0), "2[20],1[11,10,12]");
    EXPECT_EQ(shape_after_step(1), "2[20]");
}

TEST_F(TreeShares, LoopOfTwoStartsWithTheBusierOne) {
    procs = {{30, {31, 1}}, {31, {30, 9}}};
    step();
    telvar_init();
    step();
    auto json = tvtest::parse_json(telvar_process_tree(0));
    EXPECT_EQ(shape(json), "31[30]");
    EXPECT_TRUE(json[0]["children"][0]["children"].empty());
}

TEST_F(TreeShares, SelfParentedProcessIsARootWithoutItself) {
    procs = {{40, {40, 1}}, {41, {40, 2}}};
    step();
    EXPECT_EQ(tree_shape(0), "40[41]");
}

TEST_F(TreeShares, ChainDeeperThanTheDepthLimit) {
    const int levels = 70;
    for (int i = 0; i < levels; ++i) procs[1000 + i] = {i ? 999 + i : 0, 0};
    step();
    string text = telvar_process_tree(0);
    ASSERT_TRUE(tvtest::is_valid_json(text));
    auto json = tvtest::parse_json(text);

    // Depths 0 to 64 under the first root; the rest is the second pass's root.
    string first, second;
    for (int i = 0; i <= 64; ++i) first += (i ? "[" : "") + std::to_string(1000 + i);
    first += string(64, ']');
    for (int i = 65; i < levels; ++i) second += (i > 65 ? "[" : "") + std::to_string(1000 + i);
    second += string(levels - 66, ']');
    EXPECT_EQ(shape(json), first + "," + second);

    // The node at depth 64 ends in an empty children array.
    const nlohmann::ordered_json* node = &json[0];
    for (int i = 0; i < 64; ++i) node = &(*node)["children"][0];
    EXPECT_EQ((*node)["pid"], 1064);
    EXPECT_TRUE((*node)["children"].empty());

    EXPECT_EQ(shape_after_step(1), first);  // the cap leaves the rest out
}

}  // namespace
