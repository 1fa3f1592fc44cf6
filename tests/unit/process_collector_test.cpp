#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "process_fakes.h"
#include "processes/process.h"
#include "processes/stat.h"
#include "processes/process.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;

// A fake /proc with the seams pointed at fixed answers.
class ProcessCollector : public ::testing::Test {
protected:
    void SetUp() override {
        seam->sysconf = procfake::sysconf;
        seam->getpwuid_r = procfake::getpwuid_r;
        procfake::lookups = 0;
        machine(1000);
    }

    // The first /proc/stat line with the given sum of the eight counters.
    void machine(uint64_t total) const { tree.write("/proc/stat", procfake::machine_stat(total)); }

    void proc(int pid, uint64_t ticks, uint64_t start = 100, int ppid = 1) const {
        write(
            pid, "stat",
            procfake::stat_text(pid, "p" + std::to_string(pid), 'S', ppid, ticks, 0, 1, start, 10));
    }

    void write(int pid, const string& leaf, const string& text) const {
        tree.write("/proc/" + std::to_string(pid) + "/" + leaf, text);
    }

    void io(int pid, uint64_t read, uint64_t written) const {
        write(pid, "io",
              "rchar: 1\nwchar: 2\nread_bytes: " + std::to_string(read) +
                  "\nwrite_bytes: " + std::to_string(written) + "\ncancelled_write_bytes: 0\n");
    }

    // One walk; the records by pid.
    std::map<int, telvar_proc_t> collect(double elapsed = 1.0, uint64_t total_mem = 0,
                                         int capacity = TELVAR_MAX_PROCS) {
        int32_t count = -1;
        EXPECT_EQ(telvar_collect_processes(records.data(), &count, capacity, total_mem, elapsed),
                  0);
        std::map<int, telvar_proc_t> by_pid;
        for (int i = 0; i < count; ++i) by_pid[records[i].pid] = records[i];
        EXPECT_EQ(by_pid.size(), static_cast<size_t>(count)) << "a pid came out twice";
        return by_pid;
    }

    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    std::vector<telvar_proc_t> records = std::vector<telvar_proc_t>(TELVAR_MAX_PROCS);
};

// ---- a realistic fixture -------------------------------------------------------

TEST_F(ProcessCollector, ReadsTheFixtureProcesses) {
    tvtest::FixtureRoot root("proc_basic");
    auto procs = collect(1.0, 16318420ull * 1024);
    ASSERT_EQ(procs.size(), 3u);  // the directory "0" is no process

    const telvar_proc_t& init = procs.at(1);
    EXPECT_STREQ(init.name, "systemd");
    EXPECT_STREQ(init.command, "/sbin/init splash");
    EXPECT_STREQ(init.user, "root");
    EXPECT_STREQ(init.status, "sleeping");
    EXPECT_EQ(init.ppid, 0);
    EXPECT_EQ(init.threads, 1);
    EXPECT_EQ(init.memory_bytes, 3487u * 4096);  // statm's count, not the stat line's 3210
    EXPECT_DOUBLE_EQ(init.memory_percent, 3487.0 * 4096 * 100.0 / (16318420.0 * 1024));
    EXPECT_EQ(init.cpu_percent, 0.0);  // first walk: no previous counters
    EXPECT_EQ(init.read_bytes_sec, 0u);

    const telvar_proc_t& web = procs.at(42);  // no statm: the stat line's 25000 pages
    EXPECT_STREQ(web.name, "Web Content");
    EXPECT_STREQ(web.command, "/usr/lib/firefox/firefox -contentproc -childID \"7\"");
    EXPECT_STREQ(web.user, "alice");
    EXPECT_STREQ(web.status, "running");
    EXPECT_EQ(web.ppid, 1);
    EXPECT_EQ(web.threads, 27);

    const telvar_proc_t& kthread = procs.at(77);
    EXPECT_STREQ(kthread.command, "[kthreadd]");
    EXPECT_STREQ(kthread.status, "idle");  // I: idle kernel thread
    EXPECT_STREQ(kthread.user, "unknown");    // no Uid line
    EXPECT_EQ(kthread.memory_bytes, 0u);

    tvtest::OwnedBuf json;
    serialize_proc_fields(&json, &web);
    EXPECT_EQ(
        json.str(),
        "\"pid\":42,\"name\":\"Web Content\",\"cpu_percent\":0.00,\"memory_bytes\":102400000,"
        "\"memory_percent\":0.61,\"status\":\"running\",\"command\":\"/usr/lib/firefox/firefox "
        "-contentproc -childID \\\"7\\\"\",\"ppid\":1,\"user\":\"alice\",\"threads\":27,"
        "\"read_bytes_sec\":0,\"write_bytes_sec\":0");
}

// ---- the stat line --------------------------------------------------------------

struct StatCase {
    const char* what;
    string text;
    bool kept;
    const char* name;
    const char* status;
    int ppid;
    int threads;
    uint64_t memory_bytes;
};

const string kTail = " 7 5 5 0 -1 4194304 10 0 0 0 30 20 0 0 20 0 9 0 100 123456 3 0\n";

const StatCase kStatCases[] = {
    {"name holding ) and blanks", "123 (a) b) S" + kTail, true, "a) b", "sleeping", 7, 9, 3 * 4096},
    {"name with blanks and parentheses", "123 (Web (x) Content) R" + kTail, true, "Web (x) Content",
     "running", 7, 9, 3 * 4096},
    {"disk sleep", "1 (x) D" + kTail, true, "x", "disk sleep", 7, 9, 3 * 4096},
    {"stopped", "1 (x) T" + kTail, true, "x", "stopped", 7, 9, 3 * 4096},
    {"tracing stop", "1 (x) t" + kTail, true, "x", "tracing stop", 7, 9, 3 * 4096},
    {"zombie", "1 (x) Z" + kTail, true, "x", "zombie", 7, 9, 3 * 4096},
    {"dead", "1 (x) X" + kTail, true, "x", "dead", 7, 9, 3 * 4096},
    {"idle kernel thread", "1 (x) I" + kTail, true, "x", "idle", 7, 9, 3 * 4096},
    {"state letters are case-sensitive", "1 (x) i" + kTail, true, "x", "unknown", 7, 9, 3 * 4096},
    {"parked and other letters", "1 (x) P" + kTail, true, "x", "unknown", 7, 9, 3 * 4096},
    {"two blanks: the state is a blank", "1 (x)  R" + kTail, true, "x", "unknown", 0, 0, 0},
    {"empty name", "1 () R" + kTail, true, "", "running", 7, 9, 3 * 4096},
    {"only state and parent: five or fewer conversions", "1 (x) R 7 5 5 0 -1 4194304 10 0 0 0 30\n",
     true, "x", "running", 0, 0, 0},
    {"up to the nice value: still five", "1 (x) Z 7 5 5 0 -1 4194304 10 0 0 0 30 20 0 0 20 0\n",
     true, "x", "zombie", 0, 0, 0},
    {"up to the thread count: six", "1 (x) R 7 5 5 0 -1 4194304 10 0 0 0 30 20 0 0 20 0 9\n", true,
     "x", "running", 7, 9, 0},
    {"a field that is no number stops the scan", "1 (x) R 7 5 5 0 -1 x 10 0 0 0 30 20 0 0 20 0 9\n",
     true, "x", "running", 0, 0, 0},
    {"nothing after the name reads as sleeping", "1 (x)", true, "x", "sleeping", 0, 0, 0},
    {"one character after the name", "1 (x) ", true, "x", "sleeping", 0, 0, 0},
    {"negative page count gives no memory",
     "1 (x) R 7 5 5 0 -1 4194304 10 0 0 0 30 20 0 0 20 0 9 0 100 123456 -3 0\n", true, "x",
     "running", 7, 9, 0},
    {"no opening parenthesis", "1 x) R" + kTail, false, "", "", 0, 0, 0},
    {"closing before opening", "1 )x( R" + kTail, false, "", "", 0, 0, 0},
    {"empty file", "", false, "", "", 0, 0, 0},
};

TEST_F(ProcessCollector, StatLineRules) {
    for (const StatCase& c : kStatCases) {
        write(5, "stat", c.text);
        auto procs = collect();
        if (!c.kept) {
            EXPECT_EQ(procs.count(5), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(procs.count(5), 1u) << c.what;
        const telvar_proc_t& p = procs.at(5);
        EXPECT_STREQ(p.name, c.name) << c.what;
        EXPECT_STREQ(p.status, c.status) << c.what;
        EXPECT_EQ(p.ppid, c.ppid) << c.what;
        EXPECT_EQ(p.threads, c.threads) << c.what;
        EXPECT_EQ(p.memory_bytes, c.memory_bytes) << c.what;
    }
}

// The stat tail in the kernel's layout is read straight; any other text the
// way scanf reads it. Both give the same fields where both apply.
TEST(StatLine, KernelLayoutAndScanfRulesGiveTheSameFields) {
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime vsize rss
    const std::vector<string> kernel = {"S", "1", "5", "5", "0", "-1", "4194560", "10", "0",
                                        "2", "0", "300", "200", "0", "0", "-51", "-20", "4",
                                        "0", "12345", "999", "77"};
    auto line = [&](std::vector<string> f, const string& sep = " ", const string& end = " 0 0\n") {
        string text = "9 (x y) ";
        for (size_t i = 0; i < f.size(); ++i) text += (i ? sep : "") + f[i];
        return text + end;
    };
    auto with = [&](size_t i, const string& v) {
        std::vector<string> f = kernel;
        f[i] = v;
        return f;
    };
    struct Case {
        const char* what;
        string text;
        uint64_t utime;
        int64_t ppid;
        uint64_t flags;
        int converted;
    };
    const Case cases[] = {
        {"the kernel's layout", line(kernel), 300, 1, 4194560, 8},
        {"tabs between the fields", line(kernel, "\t"), 300, 1, 4194560, 8},
        {"nothing after the resident pages", line(kernel, " ", "\n"), 300, 1, 4194560, 8},
        {"nineteen digits", line(with(11, "9999999999999999999")), 9999999999999999999u, 1,
         4194560, 8},
        {"twenty digits saturate", line(with(11, "18446744073709551616")), UINT64_MAX, 1,
         4194560, 8},
        {"a signed field past its range saturates", line(with(1, "9999999999999999999")), 300,
         INT64_MAX, 4194560, 8},
        {"a minus in an unsigned field wraps", line(with(6, "-1")), 300, 1, UINT64_MAX, 8},
        {"a plus sign", line(with(1, "+7")), 300, 7, 4194560, 8},
        {"cut after stime", "9 (x y) S 1 5 5 0 -1 4194560 10 0 2 0 300 200\n", 300, 1, 4194560,
         4},
        {"a letter in a number", line(with(12, "2x0")), 300, 1, 4194560, 4},
    };
    for (const Case& c : cases) {
        tv::stat_line s;
        ASSERT_TRUE(tv::parse_stat(c.text.c_str(), s)) << c.what;
        EXPECT_EQ(string(s.name, s.name_len), "x y") << c.what;
        EXPECT_EQ(s.state, 'S') << c.what;
        EXPECT_EQ(s.utime, c.utime) << c.what;
        EXPECT_EQ(s.ppid, c.ppid) << c.what;
        EXPECT_EQ(s.flags, c.flags) << c.what;
        EXPECT_EQ(s.converted, c.converted) << c.what;
        if (c.converted == 8) {
            EXPECT_EQ(s.stime, 200u) << c.what;
            EXPECT_EQ(s.priority, -51) << c.what;
            EXPECT_EQ(s.nice, -20) << c.what;
            EXPECT_EQ(s.threads, 4) << c.what;
            EXPECT_EQ(s.start_time, 12345u) << c.what;
            EXPECT_EQ(s.vsize, 999u) << c.what;
            EXPECT_EQ(s.rss_pages, 77) << c.what;
        }
    }
}

TEST_F(ProcessCollector, LongNameIsCutTo127Bytes) {
    string name(200, 'n');
    write(5, "stat", "5 (" + name + ") R" + kTail);
    auto procs = collect();
    EXPECT_EQ(string(procs.at(5).name), name.substr(0, 127));
    EXPECT_EQ(string(procs.at(5).command), "[" + name.substr(0, 127) + "]");
}

TEST_F(ProcessCollector, DirectoryEntriesThatAreNoPids) {
    proc(12, 0);
    tree.write("/proc/self/stat", procfake::stat_text(1, "self", 'R', 0, 0, 0, 1, 1, 1));
    tree.write("/proc/0/stat", procfake::stat_text(1, "zero", 'R', 0, 0, 0, 1, 1, 1));
    tree.write("/proc/-3/stat", procfake::stat_text(1, "neg", 'R', 0, 0, 0, 1, 1, 1));
    tree.mkdir("/proc/99");  // ended between the listing and the read
    auto procs = collect();
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs.begin()->first, 12);
}

// ---- command line, user, memory share ------------------------------------------------

TEST_F(ProcessCollector, CommandLineJoining) {
    struct Case {
        const char* what;
        string bytes;
        bool present;
        string want;
    };
    string full = string(1022, 'x') + '\0' + "tail";  // the 1023rd byte is a NUL
    string args;
    for (int i = 0; i < 600; ++i) args += string("a") + '\0';  // 1200 bytes
    const Case cases[] = {
        {"NUL between arguments", string("ls\0-la\0", 7), true, "ls -la"},
        {"last byte stays a NUL", string("a\0\0", 3), true, "a "},
        {"no trailing NUL", string("sh\0-c", 5), true, "sh -c"},
        {"empty: kernel thread", "", true, "[p5]"},
        {"missing file", "", false, "[p5]"},
        {"cut at 1023 bytes, last one NUL", full, true, string(1022, 'x')},
        {"cut at 1023 bytes, NULs before blanks", args, true,
         [] {
             string s;
             for (int i = 0; i < 511; ++i) s += "a ";
             return s + "a";
         }()},
    };
    proc(5, 0);
    for (const Case& c : cases) {
        if (c.present)
            write(5, "cmdline", c.bytes);
        else
            tree.remove("/proc/5/cmdline");
        EXPECT_EQ(string(collect().at(5).command), c.want) << c.what;
    }
}

TEST_F(ProcessCollector, KernelThreadFilesAreNotRead) {
    // A kernel thread's command line and statm read empty; files that say
    // otherwise here show that the walk did not open them.
    write(2, "stat", procfake::stat_text(2, "kthreadd", 'S', 0, 7, 3, 1, 5, 0, 0x00208040));
    write(2, "cmdline", string("never\0read\0", 12));
    write(2, "statm", "100 50 0 0 0 0 0\n");
    write(2, "status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
    telvar_proc_t p = collect(1.0, 4096 * 1000).at(2);
    EXPECT_STREQ(p.command, "[kthreadd]");
    EXPECT_EQ(p.memory_bytes, 0u);
    EXPECT_EQ(p.memory_percent, 0.0);
    EXPECT_STREQ(p.user, "root");
}

TEST_F(ProcessCollector, UserFromTheUidLine) {
    struct Case {
        const char* what;
        string status;
        const char* want;
    };
    const Case cases[] = {
        {"name from the password database", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n", "alice"},
        {"uid without an entry", "Name:\tx\nUid:\t4242\t0\t0\t0\n", "4242"},
        {"entry with an empty name", "Uid:\t1001\t0\t0\t0\n", "unknown"},
        {"no Uid line", "Name:\tx\nGid:\t0\n", "unknown"},
        {"Uid line without a number", "Uid:\tnone\nUid:\t0\n", "unknown"},
        {"number on the next line does not count", "Uid:\n0\n", "unknown"},
        {"first Uid line only", "Uid:\t1000\nUid:\t0\n", "alice"},
        {"only at the start of a line", "XUid:\t0\nUid:\t4242\n", "4242"},
        {"missing file", "", "unknown"},
    };
    uint64_t start = 100;
    for (const Case& c : cases) {
        proc(5, 0, ++start);  // a new process each time: its owner is not known yet
        if (c.status.empty())
            tree.remove("/proc/5/status");
        else
            write(5, "status", c.status);
        EXPECT_STREQ(collect().at(5).user, c.want) << c.what;
    }
}

TEST_F(ProcessCollector, OwnerIsReadAgainOnlyWhenTheProcessDirectoryChangesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    const string dir = tree.path() + "/proc/5";
    proc(5, 0);
    write(5, "status", "Uid:\t1000\t1000\t1000\t1000\n");
    ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
    EXPECT_STREQ(collect().at(5).user, "alice");
    // The same process under the same owner: status is not read again.
    write(5, "status", "Uid:\t4242\t4242\t4242\t4242\n");
    EXPECT_STREQ(collect().at(5).user, "alice");
    // setuid: the kernel gives /proc/PID the new owner, so status is read.
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    EXPECT_STREQ(collect().at(5).user, "4242");
}

TEST_F(ProcessCollector, UserNamesAreCachedWhileThePasswordFileStays) {
    tree.write("/etc/passwd", "root:x:0:0::/:/bin/sh\n");
    for (int pid = 10; pid < 13; ++pid) {
        proc(pid, 0);
        write(pid, "status", "Uid:\t1000\n");
    }
    proc(20, 0);
    write(20, "status", "Uid:\t4242\n");

    collect();
    EXPECT_EQ(procfake::lookups, 2);  // one per uid within a walk
    collect();
    EXPECT_EQ(procfake::lookups, 3);  // the name is kept; the uid without an entry is asked again

    procfake::users[4242] = "bob";  // a user added: the password file changes
    tree.write("/etc/passwd", "root:x:0:0::/:/bin/sh\nbob:x:4242:4242::/:/bin/sh\n");
    auto procs = collect();
    EXPECT_EQ(procfake::lookups, 5);
    EXPECT_STREQ(procs.at(20).user, "bob");
    EXPECT_STREQ(procs.at(11).user, "alice");
    procfake::users.erase(4242);
}

TEST_F(ProcessCollector, ResidentSizeFromStatm) {
    struct Case {
        const char* what;
        const char* statm;  // null: no file
        uint64_t want_pages;
    };
    // The stat line says 10 pages.
    const Case cases[] = {
        {"second number of statm", "9000 1234 300 20 0 800 0\n", 1234},
        {"only two numbers", "9000 77", 77},
        {"zero resident pages is a reading, not a gap", "0 0 0 0 0 0 0\n", 0},
        {"missing file: the stat line's count", nullptr, 10},
        {"empty file", "", 10},
        {"one number only", "9000\n", 10},
        {"second field no number", "9000 x 3\n", 10},
        {"first field no number", "x 1234\n", 10},
        {"a huge count saturates", "1 18446744073709551615\n", UINT64_MAX / 4096 + 1},
    };
    proc(5, 0);
    for (const Case& c : cases) {
        if (c.statm)
            write(5, "statm", c.statm);
        else
            tree.remove("/proc/5/statm");
        telvar_proc_t p = collect(1.0, 4096 * 1000).at(5);
        uint64_t want = c.want_pages > UINT64_MAX / 4096 ? UINT64_MAX : c.want_pages * 4096;
        EXPECT_EQ(p.memory_bytes, want) << c.what;
        EXPECT_DOUBLE_EQ(p.memory_percent, static_cast<double>(want) * 100.0 / (4096 * 1000))
            << c.what;
    }
}

TEST_F(ProcessCollector, MemoryShareNeedsATotal) {
    proc(5, 0);
    EXPECT_EQ(collect(1.0, 0).at(5).memory_bytes, 10u * 4096);
    EXPECT_EQ(collect(1.0, 0).at(5).memory_percent, 0.0);
    EXPECT_DOUBLE_EQ(collect(1.0, 4096 * 1000).at(5).memory_percent, 1.0);
}

// ---- CPU share ------------------------------------------------------------------------

TEST_F(ProcessCollector, CpuShareArithmetic) {
    proc(5, 100);
    proc(6, 100);
    EXPECT_EQ(collect().at(5).cpu_percent, 0.0);  // first sighting

    machine(2000);  // 1000 machine ticks later, 4 CPUs
    proc(5, 600);   // 500 ticks: two CPUs' worth
    proc(6, 90);    // fewer ticks than before
    auto procs = collect();
    EXPECT_DOUBLE_EQ(procs.at(5).cpu_percent, 200.0);
    EXPECT_EQ(procs.at(6).cpu_percent, 0.0);

    machine(3000);
    proc(5, 600);
    proc(6, 340);  // measured from the 90 stored last time
    procs = collect();
    EXPECT_EQ(procs.at(5).cpu_percent, 0.0);
    EXPECT_DOUBLE_EQ(procs.at(6).cpu_percent, 250 * 100.0 * 4 / 1000);

    machine(3000);  // the machine total did not grow: delta 1
    proc(5, 601);
    EXPECT_DOUBLE_EQ(collect().at(5).cpu_percent, 400.0);

    tree.remove("/proc/stat");  // no machine total: delta 1, and 0 is stored
    proc(5, 602);
    EXPECT_DOUBLE_EQ(collect().at(5).cpu_percent, 400.0);
    machine(500);
    proc(5, 612);
    EXPECT_DOUBLE_EQ(collect().at(5).cpu_percent, 10 * 100.0 * 4 / 500);
}

TEST_F(ProcessCollector, MachineTicksNeedMoreThanThreeCounters) {
    proc(5, 100);
    collect();
    tree.write("/proc/stat", "cpu  100 100 100\n");  // three: unusable, delta 1
    proc(5, 101);
    EXPECT_DOUBLE_EQ(collect().at(5).cpu_percent, 400.0);
    tree.write("/proc/stat", "cpu  100 100 100 100 x\n");  // four: total 400
    proc(5, 201);
    EXPECT_DOUBLE_EQ(collect().at(5).cpu_percent, 100 * 100.0 * 4 / 400);
}

// ---- storage I/O -----------------------------------------------------------------------

TEST_F(ProcessCollector, IoRates) {
    proc(5, 0);
    io(5, 1000, 50000);
    collect();
    io(5, 5000, 40000);  // the write counter went down
    auto p = collect(2.0).at(5);
    EXPECT_EQ(p.read_bytes_sec, 2000u);
    EXPECT_EQ(p.write_bytes_sec, 0u);
    io(5, 5000, 43000);  // measured from the 40000 stored last time
    p = collect(3.0).at(5);
    EXPECT_EQ(p.read_bytes_sec, 0u);
    EXPECT_EQ(p.write_bytes_sec, 1000u);
    io(5, 5001, 43000);
    EXPECT_EQ(collect(3.0).at(5).read_bytes_sec, 0u);  // fractions are cut off
}

TEST_F(ProcessCollector, IoShortIntervalKeepsTheCounters) {
    proc(5, 0);
    io(5, 1000, 1000);
    collect();
    io(5, 3000, 5000);
    auto p = collect(0.001).at(5);
    EXPECT_EQ(p.read_bytes_sec, 0u);
    EXPECT_EQ(p.write_bytes_sec, 0u);
    io(5, 5000, 9000);
    p = collect(2.0).at(5);  // from the counters of the first walk, over both intervals
    EXPECT_EQ(p.read_bytes_sec, 1999u);  // 4000 / 2.001
    EXPECT_EQ(p.write_bytes_sec, 3998u);
}

TEST_F(ProcessCollector, IoRepeatedAndMissingLines) {
    proc(5, 0);
    io(5, 0, 0);
    collect();
    write(5, "io", "read_bytes: 100\nread_bytes: 300\nwrite_bytes: 10\nwrite_bytes: x\n");
    auto p = collect().at(5);
    EXPECT_EQ(p.read_bytes_sec, 300u);  // the last line counts
    EXPECT_EQ(p.write_bytes_sec, 10u);  // a line that does not scan changes nothing
    write(5, "io", "rchar: 5\n");       // no lines: both counters 0
    p = collect().at(5);
    EXPECT_EQ(p.read_bytes_sec, 0u);
    io(5, 400, 20);
    EXPECT_EQ(collect().at(5).read_bytes_sec, 400u);  // from the 0 just stored
}

TEST_F(ProcessCollector, IoFileMissing) {
    proc(5, 0);
    collect();  // no io file: no reading to measure the next one against
    io(5, 6000, 0);
    auto p = collect(2.0).at(5);
    EXPECT_EQ(p.read_bytes_sec, 0u);  // not the whole counter over one interval
    tree.remove("/proc/5/io");
    EXPECT_EQ(collect(2.0).at(5).read_bytes_sec, 0u);
    io(5, 8000, 0);
    // From the 6000 kept, over the two intervals since it was read.
    EXPECT_EQ(collect(2.0).at(5).read_bytes_sec, 500u);
}

// A walk for a view that writes only some records leaves the I/O counters of
// processes that have not run since their last reading; reading them for a
// record that is written gives the rate over the whole time since then.
TEST_F(ProcessCollector, IoOfAProcessThatDidNotRunIsReadWhenItsRecordIsWritten) {
    tv::heap_table<tv::proc_record> table{};
    int32_t count = 0;
    tvtest::FakeClock clock;
    auto walk = [&] {  // the library's walks, a second apart
        clock.advance_ms(1000);
        ASSERT_EQ(tv::collect_every_process(&table, &count, 0, tv::rule_clock(), 0), 0);
    };
    auto at = [&](int pid) -> int32_t {
        for (int32_t i = 0; i < count; ++i)
            if (table[i].pid == pid) return i;
        ADD_FAILURE() << "pid " << pid << " not walked";
        return 0;
    };
    proc(5, 100);  // asleep throughout
    io(5, 1000, 0);
    proc(6, 100);  // runs
    io(6, 0, 0);
    walk();  // first sight: both counters are read as the base of later rates

    io(5, 3000, 0);
    proc(6, 150);
    io(6, 500, 200);
    walk();
    EXPECT_EQ(table[at(6)].read_bytes_sec, 500u);  // read in the walk: it ran
    EXPECT_EQ(table[at(6)].write_bytes_sec, 200u);
    EXPECT_EQ(table[at(5)].read_bytes_sec, 0u);    // left for the view

    io(5, 5000, 0);
    walk();
    {
        tv::ProcessCompleter more;
        more.complete(&table, at(5), tv::kFieldsAll);
    }
    EXPECT_EQ(table[at(5)].read_bytes_sec, 2000u);  // 4000 bytes over two walks of 1 s
    io(5, 6000, 0);
    walk();
    {
        tv::ProcessCompleter more;
        more.complete(&table, at(5), tv::kFieldIO);
    }
    EXPECT_EQ(table[at(5)].read_bytes_sec, 1000u);  // from the reading just before
    table.release();
}

// ---- previous counters over time ------------------------------------------------------------

TEST_F(ProcessCollector, PidsComingAndGoingLeaveRoomForNewProcesses) {
    // Far more distinct pids than the table holds, in waves that end.
    for (int wave = 0; wave < 3; ++wave) {
        int first = 1000 + wave * 1500;
        for (int pid = first; pid < first + 1500; ++pid) proc(pid, 5);
        collect();
        for (int pid = first; pid < first + 1500; ++pid)
            tree.remove("/proc/" + std::to_string(pid));
    }
    proc(9000, 100);  // a new busy process
    collect();
    machine(2000);
    proc(9000, 350);
    EXPECT_DOUBLE_EQ(collect().at(9000).cpu_percent, 250 * 100.0 * 4 / 1000);
}

TEST_F(ProcessCollector, ReusedPidStartsFromZero) {
    proc(5, 500, /*start=*/1000);
    io(5, 1000000, 1000000);
    collect();
    machine(2000);
    proc(5, 600, /*start=*/2000);  // the pid now belongs to a new process
    io(5, 2000000, 2000000);
    auto p = collect().at(5);
    EXPECT_EQ(p.cpu_percent, 0.0);
    EXPECT_EQ(p.read_bytes_sec, 0u);
    EXPECT_EQ(p.write_bytes_sec, 0u);
    machine(3000);
    proc(5, 700, 2000);
    io(5, 2000500, 2000000);
    p = collect().at(5);  // measured from the new process's own counters
    EXPECT_DOUBLE_EQ(p.cpu_percent, 100 * 100.0 * 4 / 1000);
    EXPECT_EQ(p.read_bytes_sec, 500u);
}

TEST_F(ProcessCollector, AWalkCutShortForgetsNothing) {
    proc(5, 100);
    proc(6, 100);
    collect();
    machine(2000);
    proc(5, 200);
    proc(6, 200);
    auto cut = collect(1.0, 0, /*capacity=*/1);
    ASSERT_EQ(cut.size(), 1u);
    int unread = cut.count(5) ? 6 : 5;
    machine(3000);
    proc(unread, 300);
    auto procs = collect();
    // The process the short walk did not read is measured from the first
    // walk, against the machine's ticks since then too.
    EXPECT_DOUBLE_EQ(procs.at(unread).cpu_percent, 200 * 100.0 * 4 / 2000);
}

// More processes than a walk holds: the walk is always cut short, yet the
// counters of processes that ended must still make room for new ones.
TEST_F(ProcessCollector, AWalkCutShortStillForgetsEndedProcesses) {
    for (int pid = 1000; pid < 1000 + TELVAR_MAX_PROCS; ++pid) proc(pid, 5);
    collect();  // the table is full
    for (int pid = 1000; pid < 1000 + TELVAR_MAX_PROCS; ++pid)
        tree.remove("/proc/" + std::to_string(pid));
    for (int pid = 9000; pid < 9003; ++pid) proc(pid, 100);
    collect(1.0, 0, /*capacity=*/2);  // finds the table full, then clears it
    EXPECT_EQ(collect(1.0, 0, 2).size(), 2u);
    machine(2000);
    for (int pid = 9000; pid < 9003; ++pid) proc(pid, 350);
    auto procs = collect(1.0, 0, 2);
    ASSERT_EQ(procs.size(), 2u);
    for (const auto& [pid, p] : procs) EXPECT_DOUBLE_EQ(p.cpu_percent, 250 * 100.0 * 4 / 1000) << pid;
}

// ---- arguments and failures -------------------------------------------------------------------

TEST_F(ProcessCollector, InvalidArgumentsAndMissingProc) {
    int32_t count = 77;
    EXPECT_EQ(telvar_collect_processes(records.data(), &count, 0, 0, 1.0), -1);
    EXPECT_EQ(telvar_collect_processes(nullptr, &count, 10, 0, 1.0), -1);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(telvar_collect_processes(records.data(), nullptr, 10, 0, 1.0), -1);
    EXPECT_STREQ(telvar_last_error(), "");

    tree.remove("/proc");
    EXPECT_EQ(telvar_collect_processes(records.data(), &count, 10, 0, 1.0), -1);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc: No such file or directory");
}

TEST_F(ProcessCollector, CapacityOneFillsOneRecord) {
    proc(5, 0);
    proc(6, 0);
    records[1].pid = -42;
    int32_t count = 0;
    ASSERT_EQ(telvar_collect_processes(records.data(), &count, 1, 0, 1.0), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(records[1].pid, -42);  // past the count: untouched
}

// ---- orderings ------------------------------------------------------------------------------

TEST(ProcOrder, Comparators) {
    telvar_proc_t a{}, b{};
    a.pid = 9;
    b.pid = 3;
    a.cpu_percent = b.cpu_percent = 5.0;
    a.memory_bytes = b.memory_bytes = 100;
    EXPECT_GT(cmp_proc_cpu(&a, &b), 0);  // equal share: smaller pid first
    EXPECT_GT(cmp_proc_mem(&a, &b), 0);
    EXPECT_EQ(cmp_proc_pid(&a, &b), 6);
    a.cpu_percent = 7.0;
    a.memory_bytes = 1ull << 63;  // compared as unsigned
    EXPECT_LT(cmp_proc_cpu(&a, &b), 0);
    EXPECT_LT(cmp_proc_mem(&a, &b), 0);
    std::strcpy(a.name, "Bash");
    std::strcpy(b.name, "bash");
    EXPECT_EQ(cmp_proc_name(&a, &b), 0);
    std::strcpy(b.name, "ZSH");
    EXPECT_LT(cmp_proc_name(&a, &b), 0);
}

}  // namespace
