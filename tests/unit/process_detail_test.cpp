// One process in depth on fake /proc trees: whole documents, files missing,
// malformed or refused, and the CPU share between two calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "live/children.h"
#include "test_support.h"
#include "telvar.h"
#include "unit/process_fakes.h"

namespace {

using std::string;
using tvtest::FixtureRoot;
using tvtest::SysSeam;
using tvtest::TempTree;

long fixed_sysconf(int name) {
    if (name == _SC_CLK_TCK) return 100;
    return procfake::sysconf(name);
}

class ProcessDetail : public ::testing::Test {
protected:
    void SetUp() override {
        seam_->sysconf = fixed_sysconf;
        seam_->getpwuid_r = procfake::getpwuid_r;
    }
    void TearDown() override { telvar_cleanup(); }
    SysSeam seam_;
};

const char* const kNullIds = "{\"real\":null,\"effective\":null,\"saved\":null}";
const string kNullIo =
    "{\"read_bytes_total\":null,\"write_bytes_total\":null,\"read_chars_total\":null,"
    "\"write_chars_total\":null,\"read_syscalls_total\":null,\"write_syscalls_total\":null}";

// The documents of the three processes of the fixture: one with every file,
// one with only its stat line and cgroup, one whose stat line breaks off.
struct DocumentCase {
    int32_t pid;
    string expected;
};

const DocumentCase kDocuments[] = {
    {4242,
     "{\"pid\":4242,\"ppid\":1,\"name\":\"my (odd) name\",\"exe\":\"/usr/bin/prog\","
     "\"cwd\":\"/srv/data\",\"cmdline\":[\"/usr/bin/prog\",\"--name\",\"two words\",\"\",\"last\"],"
     "\"cmdline_truncated\":false,\"state\":\"S\",\"status\":\"sleeping\",\"user\":\"alice\","
     "\"uids\":{\"real\":1000,\"effective\":1001,\"saved\":1002},"
     "\"gids\":{\"real\":100,\"effective\":101,\"saved\":102},\"terminal\":\"pts/1\",\"nice\":5,"
     "\"priority\":25,\"threads\":3,\"fds\":4,\"start_time\":1700000123.45,\"start_ticks\":12345,"
     "\"cpu_times\":{\"user\":2.50,\"system\":1.25,\"children_user\":0.30,\"children_system\":0.20},"
     "\"cpu_percent\":0.00,\"memory\":{\"rss\":10649600,\"vms\":104857600,\"shared\":1228800,"
     "\"text\":204800,\"data\":4915200,\"swap\":524288,\"uss\":3072000,\"pss\":6144000},"
     "\"io\":{\"read_bytes_total\":4096,\"write_bytes_total\":8192,\"read_chars_total\":1000,"
     "\"write_chars_total\":2000,\"read_syscalls_total\":30,\"write_syscalls_total\":40},"
     "\"context_switches\":{\"voluntary\":42,\"involuntary\":7},\"cgroup\":\"/box/a\","
     "\"denied\":[]}"},
    {4243,
     "{\"pid\":4243,\"ppid\":2,\"name\":\"worker\",\"exe\":null,\"cwd\":null,\"cmdline\":null,"
     "\"cmdline_truncated\":false,\"state\":\"D\",\"status\":\"disk sleep\",\"user\":null,"
     "\"uids\":" + string(kNullIds) + ",\"gids\":" + kNullIds +
     ",\"terminal\":\"tty1\",\"nice\":0,\"priority\":20,\"threads\":1,\"fds\":null,"
     "\"start_time\":1700000002.00,\"start_ticks\":200,"
     "\"cpu_times\":{\"user\":0.07,\"system\":0.03,\"children_user\":0.00,\"children_system\":0.00},"
     "\"cpu_percent\":0.00,\"memory\":{\"rss\":0,\"vms\":0,\"shared\":null,\"text\":null,"
     "\"data\":null,\"swap\":null,\"uss\":null,\"pss\":null},\"io\":" + kNullIo +
     ",\"context_switches\":{\"voluntary\":null,\"involuntary\":null},"
     "\"cgroup\":\"/system.slice/worker.service\",\"denied\":[]}"},
    {4245,
     "{\"pid\":4245,\"ppid\":1,\"name\":\"broken\",\"exe\":null,\"cwd\":null,\"cmdline\":null,"
     "\"cmdline_truncated\":false,\"state\":\"R\",\"status\":\"running\",\"user\":null,"
     "\"uids\":" + string(kNullIds) + ",\"gids\":" + kNullIds +
     ",\"terminal\":null,\"nice\":null,\"priority\":null,\"threads\":null,\"fds\":null,"
     "\"start_time\":null,\"start_ticks\":null,\"cpu_times\":{\"user\":null,\"system\":null,"
     "\"children_user\":null,\"children_system\":null},\"cpu_percent\":null,"
     "\"memory\":{\"rss\":null,\"vms\":null,\"shared\":null,\"text\":null,\"data\":null,"
     "\"swap\":null,\"uss\":null,\"pss\":null},\"io\":" + kNullIo +
     ",\"context_switches\":{\"voluntary\":null,\"involuntary\":null},\"cgroup\":null,"
     "\"denied\":[]}"},
};

TEST_F(ProcessDetail, WholeDocumentsOnTheFixture) {
    FixtureRoot root("process_detail");
    for (const DocumentCase& c : kDocuments) {
        SCOPED_TRACE(c.pid);
        string text = telvar_process(c.pid);
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(tvtest::is_valid_json(text));
    }
}

TEST_F(ProcessDetail, NoSuchProcessGivesAnEmptyObjectAndTheMessage) {
    FixtureRoot root("process_detail");
    for (int32_t pid : {4244, 0, -1, -4242}) {
        SCOPED_TRACE(pid);
        telvar_set_error("before");
        EXPECT_STREQ(telvar_process(pid), "{}");
        EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(pid));
    }
}

// A /proc mounted with hidepid lets the directory be seen but not its files.
TEST_F(ProcessDetail, RefusedStatLineIsPermissionDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    TempTree tree;
    tree.write("/proc/7/stat", procfake::stat_text(7, "p", 'S', 1, 0, 0, 1, 5, 0));
    for (const char* dir : {"", "/proc", "/proc/7"}) chmod((tree.path() + dir).c_str(), 0755);
    chmod((tree.path() + "/proc/7/stat").c_str(), 0);
    string reply = livetest::output_as_nobody([] {
        string text = telvar_process(7);
        return text + " " + telvar_last_error();
    });
    EXPECT_EQ(reply, "{} Permission denied: 7");
}

// /proc answers for a thread id as for a process; a thread is no process.
TEST_F(ProcessDetail, AThreadIdIsNoProcess) {
    TempTree tree;
    tree.write("/proc/12/stat", procfake::stat_text(12, "worker", 'S', 1, 0, 0, 3, 5, 0));
    tree.write("/proc/12/status", "Name:\tworker\nTgid:\t10\nPid:\t12\n");
    EXPECT_STREQ(telvar_process(12), "{}");
    EXPECT_STREQ(telvar_last_error(), "No such process: 12");
    tree.write("/proc/12/status", "Name:\tworker\nTgid:\t12\nPid:\t12\n");
    EXPECT_STRNE(telvar_process(12), "{}");
}

TEST_F(ProcessDetail, StatWithoutANameIsNoProcess) {
    TempTree tree;
    tree.write("/proc/7/stat", "7 worker S 1 1 1 0\n");
    EXPECT_STREQ(telvar_process(7), "{}");
    EXPECT_STREQ(telvar_last_error(), "No such process: 7");
}

// The arguments exactly as the kernel holds them: empty ones kept, a tail
// without its NUL is one more argument, and past 256 KiB the rest is cut.
TEST_F(ProcessDetail, ArgumentsAsTheKernelHoldsThem) {
    struct Case {
        string cmdline;
        string expected;
    };
    const string big(200 * 1024, 'a');
    const Case cases[] = {
        {string("", 0), "\"cmdline\":[],\"cmdline_truncated\":false"},
        {string("\0", 1), "\"cmdline\":[\"\"],\"cmdline_truncated\":false"},
        {string("a\0\0b\0", 5), "\"cmdline\":[\"a\",\"\",\"b\"],\"cmdline_truncated\":false"},
        {string("set title here", 14), "\"cmdline\":[\"set title here\"],\"cmdline_truncated\":false"},
        {string("x\0tab\there\0\"q\"\0", 15),
         "\"cmdline\":[\"x\",\"tab\\there\",\"\\\"q\\\"\"],\"cmdline_truncated\":false"},
        {big + '\0' + big + '\0',
         "\"cmdline\":[\"" + big + "\",\"" + string(256 * 1024 - big.size() - 1, 'a') +
             "\"],\"cmdline_truncated\":true"},
        {string(256 * 1024, 'b'), "\"cmdline\":[\"" + string(256 * 1024, 'b') +
                                      "\"],\"cmdline_truncated\":false"},
    };
    TempTree tree;
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 0, 0, 1, 5, 0));
    for (const Case& c : cases) {
        tree.write("/proc/9/cmdline", c.cmdline);
        string text = telvar_process(9);
        size_t at = text.find("\"cmdline\":");
        size_t end = text.find(",\"state\":");
        ASSERT_NE(at, string::npos);
        EXPECT_EQ(text.substr(at, end - at), c.expected) << "cmdline of " << c.cmdline.size()
                                                         << " bytes";
    }
}

// Unified and controller hierarchies: the most specific placement wins.
TEST_F(ProcessDetail, CgroupPathOfEachLayout) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"0::/user.slice/session-3.scope\n", "\"/user.slice/session-3.scope\""},
        {"0::/\n", "\"/\""},
        {"4:memory:/a\n0::/b/c\n", "\"/b/c\""},
        {"9:name=systemd:/\n4:memory:/box\n2:cpu:/other\n0::/\n", "\"/box\""},
        {"5:cpu,cpuacct:/\n0::/\n", "\"/\""},
        {"", "null"},
        {"garbage without fields\n", "null"},
    };
    TempTree tree;
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 0, 0, 1, 5, 0));
    for (const Case& c : cases) {
        tree.write("/proc/9/cgroup", c.file);
        nlohmann::ordered_json doc = tvtest::parse_json(telvar_process(9));
        EXPECT_EQ(doc["cgroup"].dump(), c.expected) << c.file;
    }
}

// Terminal numbers: pseudo terminals by their major numbers, anything else by
// the name sysfs gives the device, null when none or unknown.
TEST_F(ProcessDetail, TerminalOfEachDeviceNumber) {
    struct Case {
        int64_t tty_nr;
        const char* expected;
    };
    const Case cases[] = {
        {0, "null"},
        {(136 << 8) | 3, "\"pts/3\""},
        {(137 << 8) | 4, "\"pts/260\""},
        // minor 300 of major 136: the high minor bits sit above the major
        {(136 << 8) | (300 & 0xff) | ((300 & 0xfff00) << 12), "\"pts/300\""},
        {(4 << 8) | 64, "\"ttyS0\""},
        {(4 << 8) | 2, "null"},
    };
    TempTree tree;
    tree.write("/sys/dev/char/4:64/uevent", "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n");
    for (const Case& c : cases) {
        string stat = "9 (p) S 1 9 9 " + std::to_string(c.tty_nr) +
                      " 9 0 0 0 0 0 1 1 0 0 20 0 1 0 5 4096 1\n";
        tree.write("/proc/9/stat", stat);
        nlohmann::ordered_json doc = tvtest::parse_json(telvar_process(9));
        EXPECT_EQ(doc["terminal"].dump(), c.expected) << c.tty_nr;
    }
}

// Two calls for the same process: the ticks it used between them over the
// time between them. The library's interval lies between the two instants
// measured outside the calls and the two measured between them, which bounds
// the share from both sides.
TEST_F(ProcessDetail, CpuShareSinceThePreviousCallOfTheSameProcess) {
    TempTree tree;
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 100, 0, 1, 5, 0));
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double outer_start = now();
    EXPECT_DOUBLE_EQ(tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>(), 0.0);
    double inner_start = now();
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 250, 50, 1, 5, 0));
    usleep(20000);
    double inner_end = now();
    double pct = tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>();
    double outer_end = now();
    // 200 ticks of 1/100 s
    EXPECT_GE(pct, 200.0 / (outer_end - outer_start) - 0.01);
    EXPECT_LE(pct, 200.0 / (inner_end - inner_start) + 0.01);

    // A new process under the same pid starts again at 0, however many ticks it has.
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 900, 0, 1, 6, 0));
    EXPECT_DOUBLE_EQ(tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>(), 0.0);
    // Ticks that went backwards give 0, not a huge share.
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 10, 0, 1, 6, 0));
    EXPECT_DOUBLE_EQ(tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>(), 0.0);
    // Cleanup forgets every reading: the next call is a first one again.
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 500, 0, 1, 6, 0));
    EXPECT_GT(tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>(), 0.0);
    tree.write("/proc/9/stat", procfake::stat_text(9, "p", 'S', 1, 900, 0, 1, 6, 0));
    telvar_cleanup();
    EXPECT_DOUBLE_EQ(tvtest::parse_json(telvar_process(9))["cpu_percent"].get<double>(), 0.0);
}

// Many processes asked about, most of them ended: every live one keeps its
// reading while the table sweeps out the ended ones as it fills.
TEST_F(ProcessDetail, EndedProcessesLeaveTheReadingsTable) {
    TempTree tree;
    for (int pid = 100; pid < 140; ++pid) {
        tree.write("/proc/" + std::to_string(pid) + "/stat",
                   procfake::stat_text(pid, "p", 'S', 1, 10, 0, 1, 5, 0));
        telvar_process(pid);
        if (pid != 100) tree.remove("/proc/" + std::to_string(pid));
    }
    tree.write("/proc/100/stat", procfake::stat_text(100, "p", 'S', 1, 1010, 0, 1, 5, 0));
    EXPECT_GT(tvtest::parse_json(telvar_process(100))["cpu_percent"].get<double>(), 0.0);
}

// Files refused to an unprivileged reader: null values and the refused keys
// listed. Root reads every file, so the reading runs in a child that gave up
// its privileges.
TEST_F(ProcessDetail, RefusedFilesAreNullAndListedAsDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    TempTree tree;
    chmod(tree.path().c_str(), 0755);
    string dir = "/proc/4242";
    tree.write(dir + "/stat", procfake::stat_text(4242, "p", 'S', 1, 10, 0, 1, 5, 2));
    tree.write(dir + "/status", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    tree.write(dir + "/io", "rchar: 1\n");
    tree.write(dir + "/smaps_rollup", "Pss: 4 kB\n");
    tree.write(dir + "/cmdline", string("sh\0", 3));
    tree.write(dir + "/fd/0", "");
    for (const char* leaf : {"", "/proc"}) chmod((tree.path() + leaf).c_str(), 0755);
    chmod((tree.path() + dir).c_str(), 0755);
    for (const char* leaf : {"/stat", "/status", "/cmdline"})
        chmod((tree.path() + dir + leaf).c_str(), 0644);
    for (const char* leaf : {"/io", "/smaps_rollup", "/fd"})
        chmod((tree.path() + dir + leaf).c_str(), 0);

    string text = livetest::output_as_nobody([] { return string(telvar_process(4242)); });
    ASSERT_FALSE(text.empty()) << "the reader could not give up root";

    nlohmann::ordered_json doc = tvtest::parse_json(text);
    EXPECT_EQ(doc["denied"].dump(), "[\"fds\",\"memory.swap\",\"memory.uss\",\"memory.pss\",\"io\"]");
    EXPECT_TRUE(doc["fds"].is_null());
    EXPECT_EQ(doc["memory"].dump(),
              "{\"rss\":8192,\"vms\":123456,\"shared\":null,\"text\":null,\"data\":null,"
              "\"swap\":null,\"uss\":null,\"pss\":null}");
    EXPECT_EQ(doc["io"].dump(), kNullIo);
    EXPECT_EQ(doc["cmdline"].dump(), "[\"sh\"]");
    EXPECT_EQ(doc["user"], "root");
}

}  // namespace
