// The cgroup queries on fixture hierarchies: whole documents for v2 and v1,
// limits up the hierarchy, missing files, the parsers, rates and the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "collectors/cgroup.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using tvtest::FixtureRoot;
using tvtest::TempTree;

// The service's parent slice holds the tighter memory limit, the service
// itself the tighter CPU quota.
constexpr const char* kV2Service =
    "{\"version\":2,\"path\":\"/app.slice/web.service\","
    "\"cpu\":{\"limit_cores\":1.50,\"cpuset_cpus\":4,\"usage_seconds_total\":123.46,"
    "\"usage_percent\":0.00,\"throttled_periods_total\":37,\"throttled_seconds_total\":2.50},"
    "\"memory\":{\"max\":4294967296,\"high\":null,\"current\":805306368,\"peak\":1006632960,"
    "\"swap_max\":null,\"swap_current\":4096,\"anon\":536870912,\"file\":201326592,"
    "\"oom_kills_total\":2},"
    "\"pids\":{\"current\":9,\"max\":512},"
    "\"io\":{\"read_bytes_total\":3145728,\"write_bytes_total\":12288,\"read_bytes_sec\":0,"
    "\"write_bytes_sec\":0},"
    "\"pressure\":{\"cpu\":{\"some_avg10\":1.50,\"some_avg60\":0.75,\"some_avg300\":0.25,"
    "\"some_total_us\":123456,\"full_avg10\":0.50,\"full_avg60\":0.25,\"full_avg300\":0.05,"
    "\"full_total_us\":65432},"
    "\"memory\":{\"some_avg10\":0.00,\"some_avg60\":0.00,\"some_avg300\":0.00,"
    "\"some_total_us\":0,\"full_avg10\":0.00,\"full_avg60\":0.00,\"full_avg300\":0.00,"
    "\"full_total_us\":0},"
    "\"io\":{\"some_avg10\":12.34,\"some_avg60\":5.67,\"some_avg300\":1.00,\"some_total_us\":999,"
    "\"full_avg10\":10.00,\"full_avg60\":4.00,\"full_avg300\":0.80,\"full_total_us\":888}},"
    "\"effective\":{\"cores\":1.50,\"memory_bytes\":2147483648}}";

TEST(Cgroup, V2ServiceUnderATighterSlice) {
    FixtureRoot root("cgroup_v2_nested");
    EXPECT_STREQ(telvar_cgroup(0), kV2Service);
    telvar_cleanup();
}

// No limits anywhere, the cpu controller not enabled (no throttling figures),
// no pids controller, no memory.peak (older kernels), no pressure files: the
// cpuset comes from the nearest ancestor, memory from MemTotal.
TEST(Cgroup, V2UnlimitedSliceWithFilesMissing) {
    FixtureRoot root("cgroup_v2_nested");
    EXPECT_STREQ(telvar_cgroup(42),
                 "{\"version\":2,\"path\":\"/system.slice\","
                 "\"cpu\":{\"limit_cores\":null,\"cpuset_cpus\":8,\"usage_seconds_total\":5.00,"
                 "\"usage_percent\":0.00,\"throttled_periods_total\":null,"
                 "\"throttled_seconds_total\":null},"
                 "\"memory\":{\"max\":null,\"high\":null,\"current\":3221225472,\"peak\":null,"
                 "\"swap_max\":null,\"swap_current\":0,\"anon\":1073741824,\"file\":2147483648,"
                 "\"oom_kills_total\":0},"
                 "\"pids\":{\"current\":null,\"max\":null},"
                 "\"io\":{\"read_bytes_total\":null,\"write_bytes_total\":null,"
                 "\"read_bytes_sec\":null,\"write_bytes_sec\":null},"
                 "\"pressure\":null,"
                 "\"effective\":{\"cores\":8.00,\"memory_bytes\":16710062080}}");
    telvar_cleanup();
}

// v1 controllers beside an empty unified hierarchy: the parent's memory
// limit is tighter than the container's, the cpuset tighter than the quota.
// The unified root's pressure files are the machine's, not the container's.
TEST(Cgroup, V1ContainerUnderATighterParent) {
    FixtureRoot root("cgroup_v1_hybrid");
    EXPECT_STREQ(telvar_cgroup(0),
                 "{\"version\":1,\"path\":\"/docker/abc\","
                 "\"cpu\":{\"limit_cores\":2.00,\"cpuset_cpus\":1,\"usage_seconds_total\":12.35,"
                 "\"usage_percent\":0.00,\"throttled_periods_total\":7,"
                 "\"throttled_seconds_total\":1.50},"
                 "\"memory\":{\"max\":536870912,\"high\":null,\"current\":134217728,"
                 "\"peak\":201326592,\"swap_max\":536870912,\"swap_current\":4194304,"
                 "\"anon\":54525952,\"file\":71303168,\"oom_kills_total\":1},"
                 "\"pids\":{\"current\":4,\"max\":null},"
                 "\"io\":{\"read_bytes_total\":5000000,\"write_bytes_total\":1024,"
                 "\"read_bytes_sec\":0,\"write_bytes_sec\":0},"
                 "\"pressure\":null,"
                 "\"effective\":{\"cores\":1.00,\"memory_bytes\":268435456}}");
    telvar_cleanup();
}

// Nothing mounted: the process's path, and what the machine itself offers.
TEST(Cgroup, NoHierarchyMounted) {
    TempTree tree;
    tree.write("/proc/self/cgroup", "0::/user.slice\n");
    tree.write("/proc/meminfo", "MemTotal: 1000 kB\n");
    tree.write("/sys/devices/system/cpu/online", "0-2,4\n");
    EXPECT_STREQ(telvar_cgroup(0),
                 "{\"version\":null,\"path\":\"/user.slice\","
                 "\"cpu\":{\"limit_cores\":null,\"cpuset_cpus\":null,"
                 "\"usage_seconds_total\":null,\"usage_percent\":null,"
                 "\"throttled_periods_total\":null,\"throttled_seconds_total\":null},"
                 "\"memory\":{\"max\":null,\"high\":null,\"current\":null,\"peak\":null,"
                 "\"swap_max\":null,\"swap_current\":null,\"anon\":null,\"file\":null,"
                 "\"oom_kills_total\":null},"
                 "\"pids\":{\"current\":null,\"max\":null},"
                 "\"io\":{\"read_bytes_total\":null,\"write_bytes_total\":null,"
                 "\"read_bytes_sec\":null,\"write_bytes_sec\":null},"
                 "\"pressure\":null,"
                 "\"effective\":{\"cores\":4.00,\"memory_bytes\":1024000}}");
    telvar_cleanup();
}

TEST(Cgroup, NoSuchProcess) {
    FixtureRoot root("cgroup_v2_nested");
    EXPECT_STREQ(telvar_cgroup(77), "{}");
    EXPECT_STREQ(telvar_last_error(), "No such process: 77");
    EXPECT_STREQ(telvar_cgroup(-5), "{}");
    EXPECT_STREQ(telvar_last_error(), "No such process: -5");
    // The query still answers afterwards.
    EXPECT_STREQ(telvar_cgroup(0), kV2Service);
    telvar_cleanup();
}

TEST(Cgroup, EmptyCgroupFileIsNoProcess) {
    TempTree tree;
    tree.write("/proc/9/cgroup", "");
    EXPECT_STREQ(telvar_cgroup(9), "{}");
    EXPECT_STREQ(telvar_last_error(), "No such process: 9");
    telvar_cleanup();
}

// A hierarchy mounted from a cgroup below its root (a container without a
// cgroup namespace): paths are the kernel's, directories lie under the
// mount, and a process outside the mounted part has none of it.
TEST(Cgroup, MountOfASubtree) {
    TempTree tree;
    tree.write("/proc/self/mountinfo",
               "30 1 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    tree.write("/proc/self/cgroup", "4:memory:/docker/abc/inner\n");
    tree.write("/proc/7/cgroup", "4:memory:/docker/other\n");
    tree.write("/proc/meminfo", "MemTotal: 1048576 kB\n");
    tree.write("/sys/devices/system/cpu/online", "0\n");
    tree.write("/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n");
    tree.write("/sys/fs/cgroup/memory/cgroup.procs", "");
    tree.write("/sys/fs/cgroup/memory/inner/memory.limit_in_bytes", "9223372036854771712\n");
    tree.write("/sys/fs/cgroup/memory/inner/memory.usage_in_bytes", "1000\n");
    tree.write("/sys/fs/cgroup/memory/inner/cgroup.procs", "1\n");
    auto doc = tvtest::parse_json(telvar_cgroup(0));
    EXPECT_EQ(doc["path"], "/docker/abc/inner");
    EXPECT_EQ(doc["memory"]["max"], nullptr);
    EXPECT_EQ(doc["memory"]["current"], 1000);
    EXPECT_EQ(doc["effective"]["memory_bytes"], 268435456);
    doc = tvtest::parse_json(telvar_cgroup(7));
    EXPECT_EQ(doc["memory"]["current"], nullptr);
    EXPECT_EQ(doc["effective"]["memory_bytes"], 1073741824);
    EXPECT_STREQ(telvar_cgroups(0, 3),
                 "[{\"path\":\"/docker/abc\",\"cpu_percent\":null,\"memory_current\":null,"
                 "\"read_bytes_sec\":null,\"write_bytes_sec\":null,\"pids_current\":null,"
                 "\"processes\":0,\"memory_max\":268435456},"
                 "{\"path\":\"/docker/abc/inner\",\"cpu_percent\":null,\"memory_current\":1000,"
                 "\"read_bytes_sec\":null,\"write_bytes_sec\":null,\"pids_current\":null,"
                 "\"processes\":1,\"memory_max\":null}]");
    telvar_cleanup();
}

// Mount points with blanks come escaped in mountinfo; a path that climbs
// out with ".." is not followed.
TEST(Cgroup, EscapedMountPointAndClimbingPath) {
    TempTree tree;
    tree.write("/proc/self/mountinfo",
               "30 1 0:33 / /cg\\040root rw shared:3 master:1 - cgroup2 none rw\n");
    tree.write("/proc/self/cgroup", "0::/a\n");
    tree.write("/proc/5/cgroup", "0::/a/../../etc\n");
    tree.write("/cg root/a/memory.current", "77\n");
    tree.write("/etc/memory.current", "88\n");
    EXPECT_EQ(tvtest::parse_json(telvar_cgroup(0))["memory"]["current"], 77);
    auto doc = tvtest::parse_json(telvar_cgroup(5));
    EXPECT_EQ(doc["version"], nullptr);
    EXPECT_EQ(doc["memory"]["current"], nullptr);
    telvar_cleanup();
}

struct CpuListCase {
    const char* text;
    int count;
};
// Named by their text: gtest's default printer would dump the padding bytes,
// which valgrind reports as uninitialised.
void PrintTo(const CpuListCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
class CpuLists : public ::testing::TestWithParam<CpuListCase> {};
TEST_P(CpuLists, Count) {
    EXPECT_EQ(tv::count_cpu_list(GetParam().text), GetParam().count) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(Cases, CpuLists,
                         ::testing::Values(CpuListCase{"0-3\n", 4}, CpuListCase{"5", 1},
                                           CpuListCase{"0-1,4,6-7\n", 5},
                                           CpuListCase{"0-511", 512}, CpuListCase{"", -1},
                                           CpuListCase{"\n", -1}, CpuListCase{"3-1", -1},
                                           CpuListCase{"0-", -1}, CpuListCase{"a", -1},
                                           CpuListCase{"0,,1", -1}, CpuListCase{"0 1", -1}));

struct LimitCase {
    const char* text;
    bool ok;
    bool has;
    uint64_t value;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
class Limits : public ::testing::TestWithParam<LimitCase> {};
TEST_P(Limits, Parse) {
    tv::opt_u64 v{123, true};
    EXPECT_EQ(tv::parse_limit(GetParam().text, &v), GetParam().ok) << GetParam().text;
    EXPECT_EQ(v.has, GetParam().has) << GetParam().text;
    if (GetParam().has) EXPECT_EQ(v.v, GetParam().value) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    ::testing::Values(LimitCase{"max\n", true, false, 0}, LimitCase{"-1\n", true, false, 0},
                      LimitCase{"67108864\n", true, true, 67108864},
                      LimitCase{"0\n", true, true, 0},
                      LimitCase{"9223372036854771712\n", true, false, 0},  // v1, 4 KiB pages
                      LimitCase{"9223372036854710272\n", true, false, 0},  // v1, 64 KiB pages
                      LimitCase{"9223372036854644736\n", true, true, 9223372036854644736ULL},
                      LimitCase{"", false, false, 0}, LimitCase{"lots", false, false, 0}));

TEST(CgroupParsers, CpuMax) {
    tv::opt_f64 v{};
    EXPECT_TRUE(tv::parse_cpu_max("max 100000\n", &v));
    EXPECT_FALSE(v.has);
    EXPECT_TRUE(tv::parse_cpu_max("50000 100000\n", &v));
    EXPECT_TRUE(v.has);
    EXPECT_DOUBLE_EQ(v.v, 0.5);
    EXPECT_TRUE(tv::parse_cpu_max("250000 100000", &v));
    EXPECT_DOUBLE_EQ(v.v, 2.5);
    EXPECT_FALSE(tv::parse_cpu_max("50000 0\n", &v));
    EXPECT_FALSE(v.has);
    EXPECT_FALSE(tv::parse_cpu_max("50000\n", &v));
    EXPECT_FALSE(tv::parse_cpu_max("", &v));
}

// The cgroup's own pressure files: an older kernel's cpu.pressure has no
// "full" line; a file that is missing (or refused) is null on its own.
TEST(Cgroup, PressureFilesInPart) {
    TempTree tree;
    tree.write("/proc/self/mountinfo", "26 1 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    tree.write("/proc/self/cgroup", "0::/svc\n");
    tree.write("/sys/fs/cgroup/svc/cpu.pressure",
               "some avg10=1.25 avg60=2.50 avg300=3.75 total=42\n");
    tree.write("/sys/fs/cgroup/svc/io.pressure",
               "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n"
               "full avg10=9.00 avg60=8.00 avg300=7.00 total=6\n");
    auto doc = tvtest::parse_json(telvar_cgroup(0));
    EXPECT_EQ(doc["pressure"].dump(),
              "{\"cpu\":{\"some_avg10\":1.25,\"some_avg60\":2.5,\"some_avg300\":3.75,"
              "\"some_total_us\":42,\"full_avg10\":null,\"full_avg60\":null,"
              "\"full_avg300\":null,\"full_total_us\":null},\"memory\":null,"
              "\"io\":{\"some_avg10\":0.0,\"some_avg60\":0.0,\"some_avg300\":0.0,"
              "\"some_total_us\":1,\"full_avg10\":9.0,\"full_avg60\":8.0,\"full_avg300\":7.0,"
              "\"full_total_us\":6}}");
    telvar_cleanup();
}

TEST(CgroupParsers, IoLines) {
    uint64_t r = 0, w = 0;
    tv::add_io_stat_line("8:0 rbytes=10 wbytes=20 rios=1 wios=2 dbytes=5 dios=1", &r, &w);
    tv::add_io_stat_line("8:16 rbytes=1 wbytes=2", &r, &w);
    tv::add_io_stat_line("8:32", &r, &w);
    EXPECT_EQ(r, 11u);
    EXPECT_EQ(w, 22u);
    r = w = 0;
    for (const char* line : {"8:0 Read 100", "8:0 Write 7", "8:0 Sync 107", "8:0 Total 107",
                             "259:0 Read 1", "Total 108"})
        tv::add_blkio_line(line, &r, &w);
    EXPECT_EQ(r, 101u);
    EXPECT_EQ(w, 7u);
}

// A minimal v2 cgroup in a temporary tree, whose counters a test moves on.
void write_v2_service(const TempTree& tree, uint64_t usage_usec, uint64_t rbytes,
                      uint64_t wbytes) {
    tree.write("/sys/fs/cgroup/svc/cpu.stat", "usage_usec " + std::to_string(usage_usec) + "\n");
    tree.write("/sys/fs/cgroup/svc/io.stat", "8:0 rbytes=" + std::to_string(rbytes) +
                                                 " wbytes=" + std::to_string(wbytes) + "\n");
}

void write_v2_base(const TempTree& tree) {
    tree.write("/proc/self/mountinfo", "26 1 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    tree.write("/proc/self/cgroup", "0::/svc\n");
    tree.write("/sys/fs/cgroup/svc/cgroup.procs", "1\n");
}

// The clock is real, so the rates are checked against each other: one CPU
// second against a known number of bytes over the same interval.
TEST(Cgroup, RatesSinceThePreviousCall) {
    TempTree tree;
    write_v2_base(tree);
    write_v2_service(tree, 1000000, 0, 0);
    auto first = tvtest::parse_json(telvar_cgroup(0));  // primed at initialisation
    EXPECT_EQ(first["cpu"]["usage_percent"], 0.0);
    EXPECT_EQ(first["io"]["read_bytes_sec"], 0);
    write_v2_service(tree, 2000000, 1000000000, 2000000000);
    auto doc = tvtest::parse_json(telvar_cgroup(0));
    double percent = doc["cpu"]["usage_percent"];
    double read = doc["io"]["read_bytes_sec"];
    double write = doc["io"]["write_bytes_sec"];
    ASSERT_GT(percent, 0.0);
    EXPECT_NEAR(read / percent, 1e7, 1e4);
    EXPECT_NEAR(write / read, 2.0, 1e-6);
    // A cgroup made anew under the same path starts its counters again.
    write_v2_service(tree, 10, 5, 5);
    doc = tvtest::parse_json(telvar_cgroup(0));
    EXPECT_EQ(doc["cpu"]["usage_percent"], 0.0);
    EXPECT_EQ(doc["io"]["read_bytes_sec"], 0);
    EXPECT_EQ(doc["io"]["write_bytes_sec"], 0);
    telvar_cleanup();
}

// The same for the listing, with its own previous readings: the CPU share of
// one cgroup against another's over the same walk.
TEST(Cgroups, RatesSinceThePreviousCall) {
    TempTree tree;
    write_v2_base(tree);
    write_v2_service(tree, 1000000, 0, 0);
    tree.write("/sys/fs/cgroup/cpu.stat", "usage_usec 5000000\n");
    tree.write("/sys/fs/cgroup/other/cpu.stat", "usage_usec 0\n");
    telvar_cgroups(0, 3);
    write_v2_service(tree, 2000000, 0, 3000000);
    tree.write("/sys/fs/cgroup/cpu.stat", "usage_usec 7000000\n");
    tree.write("/sys/fs/cgroup/other/cpu.stat", "usage_usec 1000000\n");
    tree.write("/sys/fs/cgroup/new/cpu.stat", "usage_usec 9000000\n");
    // Busiest first; the two at one CPU second each in path order, the new
    // cgroup (no previous reading) last.
    auto rows = tvtest::parse_json(telvar_cgroups(0, 0));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["path"], "/");
    EXPECT_EQ(rows[1]["path"], "/other");
    EXPECT_EQ(rows[2]["path"], "/svc");
    EXPECT_EQ(rows[3]["path"], "/new");
    double root = rows[0]["cpu_percent"];
    ASSERT_GT(root, 0.0);
    EXPECT_NEAR(double(rows[1]["cpu_percent"]) / root, 0.5, 1e-3);
    EXPECT_EQ(rows[1]["cpu_percent"], rows[2]["cpu_percent"]);
    EXPECT_EQ(rows[3]["cpu_percent"], 0.0);
    EXPECT_EQ(rows[2]["read_bytes_sec"], 0);
    EXPECT_NEAR(double(rows[2]["write_bytes_sec"]) / root, 3000000.0 / 200.0, 20.0);
    EXPECT_EQ(rows[1]["read_bytes_sec"], nullptr);  // no io.stat
    telvar_cleanup();
}

std::string row(const char* path, const char* memory, const char* rates, const char* pids,
                int procs, const char* memory_max) {
    return std::string("{\"path\":\"") + path + "\",\"cpu_percent\":0.00,\"memory_current\":" +
           memory + ",\"read_bytes_sec\":" + rates + ",\"write_bytes_sec\":" + rates +
           ",\"pids_current\":" + pids + ",\"processes\":" + std::to_string(procs) +
           ",\"memory_max\":" + memory_max + "}";
}

TEST(Cgroups, V2ListingInEachOrder) {
    FixtureRoot root("cgroup_v2_nested");
    // The root has no memory.max; the system slice's reads "max".
    std::string top = row("/", "null", "0", "null", 1, "null");
    std::string slice = row("/app.slice", "1073741824", "0", "12", 0, "2147483648");
    std::string service = row("/app.slice/web.service", "805306368", "0", "9", 2, "4294967296");
    std::string system = row("/system.slice", "3221225472", "null", "null", 1, "null");
    EXPECT_EQ(telvar_cgroups(0, 3), "[" + top + "," + slice + "," + service + "," + system + "]");
    EXPECT_EQ(telvar_cgroups(0, 1), "[" + system + "," + slice + "," + service + "," + top + "]");
    EXPECT_EQ(telvar_cgroups(2, 1), "[" + system + "," + slice + "]");
    // Equal shares keep path order; a cgroup without the figure comes last.
    EXPECT_EQ(telvar_cgroups(0, 2), "[" + top + "," + slice + "," + service + "," + system + "]");
    EXPECT_EQ(telvar_cgroups(-1, 0), "[" + top + "," + slice + "," + service + "," + system + "]");
    telvar_cleanup();
}

// Paths of every v1 hierarchy in one list, each figure from its controller's.
TEST(Cgroups, V1ListingMergesTheHierarchies) {
    FixtureRoot root("cgroup_v1_hybrid");
    EXPECT_EQ(telvar_cgroups(0, 3),
              "[" + row("/", "8589934592", "null", "null", 1, "null") + "," +  // v1's "unlimited"
                  row("/docker", "167772160", "null", "4", 0, "268435456") + "," +
                  row("/docker/abc", "134217728", "0", "4", 3, "536870912") + "]");
    telvar_cleanup();
}

TEST(Cgroups, NoMountInfo) {
    TempTree tree;
    EXPECT_STREQ(telvar_cgroups(0, 0), "[]");
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/self/mountinfo");
    telvar_cleanup();
}

}  // namespace

namespace {

void* failing_realloc(void*, size_t) { return nullptr; }

// Tables that cannot grow give no partial list: the fallback and a message,
// and the next call with memory to spare lists every cgroup again.
TEST(Cgroups, TablesThatCannotGrow) {
    FixtureRoot root("cgroup_v2_nested");
    telvar_init();
    strbuf_allocator saved = strbuf_alloc_hooks();
    strbuf_alloc_hooks().realloc = failing_realloc;
    telvar_cleanup();  // the tables go, and cannot come back
    EXPECT_STREQ(telvar_cgroups(0, 3), "[]");
    EXPECT_STREQ(telvar_last_error(), "Out of memory listing the cgroups");
    strbuf_alloc_hooks() = saved;
    EXPECT_EQ(tvtest::parse_json(telvar_cgroups(0, 3)).size(), 4u);
    telvar_cleanup();
}

}  // namespace
