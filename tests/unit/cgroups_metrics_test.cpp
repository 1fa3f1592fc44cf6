// The per-cgroup metric families: a fixture machine's whole set of them in
// both formats and both name sets, the labels a path gives, the bound and
// its order (busiest first).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "collectors/cgroups.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using tvtest::FixtureRoot;
using tvtest::read_text;
using tvtest::TempTree;

// The lines of the per-cgroup families (and their headers) out of a whole
// exposition, in their order.
std::string cgroup_lines(const char* exposition) {
    std::istringstream in(exposition);
    std::string line, out;
    while (std::getline(in, line)) {
        std::string name = line;
        if (name.rfind("# ", 0) == 0) {
            size_t word = name.find(' ', 2);
            name = word == std::string::npos ? "" : name.substr(word + 1);
        }
        if (name.rfind("telvar_cgroups", 0) == 0) out += line + "\n";
    }
    return out;
}

// Docker, podman (and its monitor, which is no container), a bare id under
// kubepods, systemd services: the whole families in both formats against
// checked-in files. The node exporter has no such families, so its name set
// keeps them as they are.
TEST(CgroupsMetrics, FixtureMachineInBothFormatsAndNameSets) {
    FixtureRoot root("cgroups_metrics");
    std::string expected = std::string(TELVAR_FIXTURES) + "/cgroups_metrics";
    EXPECT_EQ(cgroup_lines(telvar_metrics(0)), read_text(expected + ".prom"));
    EXPECT_EQ(cgroup_lines(telvar_metrics(1)), read_text(expected + ".om"));
    EXPECT_EQ(cgroup_lines(telvar_metrics(2)), read_text(expected + ".prom"));
    EXPECT_EQ(cgroup_lines(telvar_metrics(3)), read_text(expected + ".om"));
    telvar_cleanup();
}

struct NamingCase {
    const char* path;
    const char* container_id;
    const char* unit;
};

class CgroupNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(CgroupNaming, FromThePath) {
    tv::cgroup_names names;
    tv::name_cgroup(GetParam().path, &names);
    EXPECT_STREQ(names.container_id, GetParam().container_id);
    EXPECT_STREQ(names.unit, GetParam().unit);
}

#define ID64 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
INSTANTIATE_TEST_SUITE_P(
    Paths, CgroupNaming,
    ::testing::Values(
        NamingCase{"/", "", ""},
        NamingCase{"/system.slice/docker-" ID64 ".scope", ID64, "docker-" ID64 ".scope"},
        NamingCase{"/docker/" ID64, ID64, ""},
        NamingCase{"/machine.slice/libpod-" ID64 ".scope/container", ID64,
                   "libpod-" ID64 ".scope"},
        NamingCase{"/machine.slice/libpod-conmon-" ID64 ".scope", "",
                   "libpod-conmon-" ID64 ".scope"},
        NamingCase{"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1.slice/"
                   "cri-containerd-" ID64 ".scope",
                   ID64, "cri-containerd-" ID64 ".scope"},
        NamingCase{"/kubepods/burstable/pod7/" ID64, ID64, ""},
        NamingCase{"/machine.slice/crio-" ID64 ".scope", ID64, "crio-" ID64 ".scope"},
        NamingCase{"/system.slice/containerd.service", "", "containerd.service"},
        NamingCase{"/user.slice/user-1000.slice/user@1000.service/app.slice/editor.scope", "",
                   "editor.scope"},
        // Upper case, one digit short, a slice: not what a runtime writes.
        NamingCase{"/docker/0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "",
                   ""},
        NamingCase{"/docker/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", "",
                   ""},
        NamingCase{"/user.slice", "", ""}));

void write_busy(const TempTree& tree, const char* name, uint64_t usage_usec) {
    tree.write(std::string("/sys/fs/cgroup/") + name + "/cpu.stat",
               "usage_usec " + std::to_string(usage_usec) + "\n");
}

// The bound keeps the busiest over the rate window (not the largest total),
// 0 leaves the families out, a count below 0 is refused and changes nothing.
TEST(CgroupsMetrics, TheBoundKeepsTheBusiest) {
    TempTree tree;
    tree.write("/proc/self/mountinfo", "26 1 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    tree.write("/proc/self/cgroup", "0::/a\n");
    write_busy(tree, "a", 9000000);
    write_busy(tree, "b", 1000000);
    write_busy(tree, "c", 5000000);
    ASSERT_EQ(telvar_set_metrics_cgroups(2), 0);
    telvar_init();  // the first walk: every share is 0 after it
    write_busy(tree, "b", 3000000);
    write_busy(tree, "c", 5500000);
    std::string lines = cgroup_lines(telvar_metrics(0));
    EXPECT_NE(lines.find("telvar_cgroups 4\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("{cgroup=\"/b\"} 3\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("{cgroup=\"/c\"} 5.5\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("cgroup=\"/a\""), std::string::npos) << lines;
    EXPECT_EQ(lines.find("cgroup=\"/\""), std::string::npos) << lines;

    EXPECT_EQ(telvar_set_metrics_cgroups(-1), -1);
    EXPECT_STREQ(telvar_last_error(), "Invalid cgroup count: -1");
    EXPECT_EQ(telvar_set_metrics_cgroups(0), 0);
    EXPECT_EQ(cgroup_lines(telvar_metrics(0)), "");
    EXPECT_EQ(telvar_set_metrics_cgroups(50), 0);
    telvar_cleanup();
}

}  // namespace

namespace {

// Within one exposition the process's own cgroup and its row come from one
// reading of its files; the next exposition reads them again, so a figure
// that changed shows in both. The row shown beside a busier one left out
// carries its own figures.
TEST(CgroupsMetrics, OwnCgroupAndItsRowAgreeAndFollowTheFiles) {
    TempTree tree;
    tree.write("/proc/self/mountinfo", "26 1 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    tree.write("/proc/self/cgroup", "0::/a\n");
    write_busy(tree, "a", 1000000);
    write_busy(tree, "b", 1000000);
    tree.write("/sys/fs/cgroup/a/memory.current", "100\n");
    tree.write("/sys/fs/cgroup/b/memory.current", "7\n");
    ASSERT_EQ(telvar_set_metrics_cgroups(1), 0);
    telvar_init();
    write_busy(tree, "a", 2000000);
    for (const char* value : {"100", "250"}) {
        tree.write("/sys/fs/cgroup/a/memory.current", std::string(value) + "\n");
        std::string text = telvar_metrics(0);
        EXPECT_NE(text.find(std::string("\ntelvar_cgroup_memory_current_bytes ") + value + "\n"),
                  std::string::npos)
            << text;
        std::string lines = cgroup_lines(text.c_str());
        EXPECT_NE(lines.find(std::string("telvar_cgroups_memory_current_bytes{cgroup=\"/a\"} ") +
                             value + "\n"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("cgroup=\"/b\""), std::string::npos) << lines;
    }
    EXPECT_EQ(telvar_set_metrics_cgroups(50), 0);
    telvar_cleanup();
}

}  // namespace
