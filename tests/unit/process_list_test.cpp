#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "process_fakes.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;

struct Proc {
    int pid;
    const char* name;
    string cmdline;  // NUL-separated; empty: none
    // With the machine gaining 1000 ticks over 4 CPUs, 200 here means 200 * 100 * 4 / 1000 = 80 %.
    uint64_t ticks_per_step;
    // Pages of 4096 bytes as the faked sysconf reports them, so 256 pages read back as 1048576
    // bytes.
    int64_t rss_pages;
};

// A fake machine whose processes keep their CPU shares from walk to walk:
// before every query each process gains its ticks while the machine gains
// 1000, so a process's share is ticks_per_step * 100 * 4 / 1000.
class ProcessList : public ::testing::Test {
protected:
    void SetUp() override {
        seam->sysconf = procfake::sysconf;
        seam->getpwuid_r = procfake::getpwuid_r;
        tree.write("/proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 500000 kB\n");
    }

    // Registers a process without its stat file, which appears only with the next step(). procs
    // and ticks are parallel vectors and must grow together. An empty cmdline writes no file, and
    // the list then shows the name in brackets as the command.
    void add(const Proc& p) {
        procs.push_back(p);
        ticks.push_back(0);
        if (!p.cmdline.empty())
            tree.write("/proc/" + std::to_string(p.pid) + "/cmdline", p.cmdline);
        tree.write("/proc/" + std::to_string(p.pid) + "/status", "Uid:\t1000\n");
    }

    void step() {
        machine += 1000;
        tree.write("/proc/stat", procfake::machine_stat(machine));
        for (size_t i = 0; i < procs.size(); ++i) {
            ticks[i] += procs[i].ticks_per_step;
            tree.write("/proc/" + std::to_string(procs[i].pid) + "/stat",
                       procfake::stat_text(procs[i].pid, procs[i].name, 'S', 1, ticks[i], 0, 1, 50,
                                           procs[i].rss_pages));
        }
    }

    // The list as pids, after one step.
    std::vector<int> pids(int limit, int sort) {
        // Stepping before each query keeps the interval between two walks at exactly 1000 machine
        // ticks, so repeated calls within a test see the same shares.
        step();
        auto json = tvtest::parse_json(telvar_processes(limit, sort));
        std::vector<int> out;
        for (const auto& p : json) out.push_back(p["pid"].get<int>());
        return out;
    }

    // Sshd and Apache tie on both CPU and memory, which exercises the tie-break by pid. The
    // explicit string lengths keep the NULs between arguments, where a plain literal would end at
    // the first one.
    void add_six() {
        add({10, "sshd", string("/usr/sbin/sshd\0-D\0", 18), 50, 300});
        add({11, "bash", string("-bash\0", 6), 200, 100});
        add({12, "Apache", string("/usr/sbin/apache2\0-k\0start\0", 27), 50, 300});
        add({13, "zsh", "", 0, 50});
        add({14, "apt", string("apt\0install\0openssh-server\0", 27), 10, 1000});
        add({15, "cron", string("/usr/sbin/cron\0-f\0", 18), 20, 10});
    }

    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    std::vector<Proc> procs;
    std::vector<uint64_t> ticks;
    uint64_t machine = 0;
};

TEST_F(ProcessList, WritesTheDocumentedText) {
    add({7, "my \"tool\"", string("tool\0--x\0", 9), 100, 256});
    add({8, "idle", "", 0, 0});
    step();
    telvar_init();  // the first walk, so the query's walk has shares
    step();
    EXPECT_STREQ(telvar_processes(0, 0),
                 "[{\"pid\":7,\"name\":\"my \\\"tool\\\"\",\"cpu_percent\":40.00,"
                 "\"memory_bytes\":1048576,\"memory_percent\":0.10,\"status\":\"sleeping\","
                 "\"command\":\"tool --x\",\"ppid\":1,\"user\":\"alice\",\"threads\":1,"
                 "\"read_bytes_sec\":0,\"write_bytes_sec\":0,\"nice\":0,\"start_ticks\":50,"
                 "\"cpu_seconds\":2.00},"
                 "{\"pid\":8,\"name\":\"idle\",\"cpu_percent\":0.00,\"memory_bytes\":0,"
                 "\"memory_percent\":0.00,\"status\":\"sleeping\",\"command\":\"[idle]\","
                 "\"ppid\":1,\"user\":\"alice\",\"threads\":1,\"read_bytes_sec\":0,"
                 "\"write_bytes_sec\":0,\"nice\":0,\"start_ticks\":50,\"cpu_seconds\":0.00}]");
    telvar_set_process_filter("no such process");
    EXPECT_STREQ(telvar_processes(0, 0), "[]");
}

// Nice, start ticks and CPU time (fields 19, 22, 14 + 15 of the stat line)
// end every record of the list, the tree and the snapshot; a line cut short
// leaves the fields it does not reach at 0.
TEST_F(ProcessList, NiceStartAndCpuTimeInEveryView) {
    tree.write("/proc/stat", procfake::machine_stat(1000));
    tree.write("/proc/9/stat",
               "9 (nicer) S 1 9 9 0 -1 4194304 10 0 0 0 1234 567 0 0 25 5 3 0 987654 123456 20 "
               "18446744073709551615 1 1\n");
    tree.write("/proc/10/stat", "10 (cut) S 1 10 10 0 -1 4194304 10 0 0 0 7 3 0 0 15 -5 1\n");
    tree.write("/proc/9/status", "Uid:\t1000\n");
    tree.write("/proc/10/status", "Uid:\t1000\n");
    const string nicer = ",\"nice\":5,\"start_ticks\":987654,\"cpu_seconds\":18.01}";
    const string cut = ",\"nice\":-5,\"start_ticks\":0,\"cpu_seconds\":0.10}";

    string list = telvar_processes(0, 2);
    EXPECT_NE(list.find(nicer + ",{\"pid\":10,"), string::npos) << list;
    EXPECT_EQ(list.substr(list.size() - cut.size() - 1), cut + "]");

    auto forest = tvtest::parse_json(telvar_process_tree(0));
    auto snapshot = tvtest::parse_json(telvar_snapshot());
    ASSERT_EQ(forest.size(), 2u);
    ASSERT_EQ(snapshot["processes"].size(), 2u);
    for (const auto* view : {&forest, &snapshot["processes"]}) {
        for (const auto& p : *view) {
            bool first = p["pid"] == 9;
            EXPECT_EQ(p["nice"], first ? 5 : -5);
            EXPECT_EQ(p["start_ticks"], first ? 987654 : 0);
            EXPECT_EQ(p["cpu_seconds"], first ? 18.01 : 0.10);
        }
    }
}

TEST_F(ProcessList, SortKeys) {
    add_six();
    step();
    telvar_init();
    using V = std::vector<int>;
    // Shares are 80, 20, 20, 8, 4 and 0 %.
    EXPECT_EQ(pids(0, 0), (V{11, 10, 12, 15, 14, 13}));  // CPU, equal shares by pid
    EXPECT_EQ(pids(0, 1), (V{14, 10, 12, 11, 13, 15}));  // memory, equal sizes by pid
    EXPECT_EQ(pids(0, 2), (V{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(pids(0, 3), (V{12, 14, 11, 15, 10, 13}));  // Apache, apt, bash, cron, sshd, zsh
    // Sort keys outside 0 to 3 fall back to the CPU order, down to the smallest int.
    for (int other : {-1, 4, 7, -2147483647 - 1})
        EXPECT_EQ(pids(0, other), (V{11, 10, 12, 15, 14, 13})) << "sort " << other;
}

TEST_F(ProcessList, Limits) {
    add_six();
    step();
    telvar_init();
    using V = std::vector<int>;
    EXPECT_EQ(pids(0, 2).size(), 6u);
    // Zero and negative limits both mean the whole list.
    EXPECT_EQ(pids(-3, 2).size(), 6u);
    // The cut comes after sorting, so the process dropped depends on the key: zsh with no CPU use
    // here, cron with 10 pages under the memory sort below.
    EXPECT_EQ(pids(5, 0), (V{11, 10, 12, 15, 14}));
    EXPECT_EQ(pids(5, 1), (V{14, 10, 12, 11, 13}));
    EXPECT_EQ(pids(1, 3), (V{12}));
    EXPECT_EQ(pids(6, 2).size(), 6u);
    EXPECT_EQ(pids(100, 2).size(), 6u);
}

TEST_F(ProcessList, Filter) {
    add_six();
    step();
    telvar_init();
    using V = std::vector<int>;
    struct Case {
        const char* filter;
        V want;
    };
    const Case cases[] = {
        {"SSHD", {10}},  // a capital filter on a small name
        {"BaSh", {11}},
        {"ssh", {10, 14}},   // apt only by its command line (openssh-server)
        {"-k start", {12}},  // joined arguments match across the blank
        {"[zsh]", {13}},     // the bracketed name stands in for a command line
        {"nothing like it", {}},
        {"", {10, 11, 12, 13, 14, 15}},
    };
    for (const Case& c : cases) {
        telvar_set_process_filter(c.filter);
        EXPECT_EQ(pids(0, 2), c.want) << "filter " << c.filter;
    }
    telvar_set_process_filter("cron");
    // Setting "cron" first makes the null call prove something: a filter left in place would
    // return one process instead of six.
    telvar_set_process_filter(nullptr);
    EXPECT_EQ(pids(0, 2).size(), 6u) << "null clears the filter";
}

TEST_F(ProcessList, FilterIsCutTo127CharactersAndOutlivesCleanup) {
    string first127 = string(126, 'q') + "Z";
    add({20, "worker", "run\0" + first127 + string("\0", 1), 0, 1});
    // Differs from the first process only in the 127th character of the run. A filter cut shorter
    // would match both processes, and one kept at its full 200 characters would match neither.
    add({21, "other", "run\0" + string(126, 'q') + "Y" + string("\0", 1), 0, 1});
    step();
    string filter = first127 + string(73, '!');  // 200 characters
    telvar_set_process_filter(filter.c_str());
    EXPECT_EQ(pids(0, 2), std::vector<int>{20});
    telvar_cleanup();
    telvar_init();
    EXPECT_EQ(pids(0, 2), std::vector<int>{20});
}

// The library's records keep their command lines in one store that each walk
// refills: every view writes each process's own command line as it is now,
// whether the walk read it, the records written read it afterwards or the
// filter read it to match, cut where the host's records cut it.
TEST_F(ProcessList, EachViewWritesTheCommandLinesOfItsOwnWalk) {
    add_six();
    add({16, "long", string(2000, 'x') + string("\0", 1), 0, 1});
    step();
    telvar_init();
    using Commands = std::map<int, string>;
    auto commands = [](const nlohmann::ordered_json& list) {
        Commands out;
        for (const auto& p : list) out[p["pid"].get<int>()] = p["command"].get<string>();
        return out;
    };
    auto listed = [&](int limit, int sort) {
        step();
        return commands(tvtest::parse_json(telvar_processes(limit, sort)));
    };

    std::vector<telvar_proc_t> host(TELVAR_MAX_PROCS);
    int32_t count = 0;
    ASSERT_EQ(telvar_collect_processes(host.data(), &count, TELVAR_MAX_PROCS, 0, 1.0), 0);
    string host_long;
    for (const telvar_proc_t& p : host)
        if (p.pid == 16) host_long = p.command;
    ASSERT_EQ(host_long, string(1023, 'x'));

    const Commands first = {{10, "/usr/sbin/sshd -D"},
                            {11, "-bash"},
                            {12, "/usr/sbin/apache2 -k start"},
                            {13, "[zsh]"},
                            {14, "apt install openssh-server"},
                            {15, "/usr/sbin/cron -f"},
                            {16, host_long}};
    EXPECT_EQ(listed(0, 2), first);  // read in the walk

    tree.write("/proc/10/cmdline", string("sshd: alice [priv]\0", 19));
    tree.write("/proc/12/cmdline", string("apache2\0-k\0graceful\0", 20));
    tree.write("/proc/16/cmdline", string("short\0", 6));
    Commands now = first;
    now[10] = "sshd: alice [priv]";
    now[12] = "apache2 -k graceful";
    now[16] = "short";
    // Read for the records written, after the walk.
    EXPECT_EQ(listed(3, 2), (Commands{{10, now[10]}, {11, now[11]}, {12, now[12]}}));
    EXPECT_EQ(listed(1, 3), (Commands{{12, now[12]}}));
    step();
    Commands in_tree;
    std::vector<const nlohmann::ordered_json*> nodes;
    auto forest = tvtest::parse_json(telvar_process_tree(0));
    for (const auto& root : forest) nodes.push_back(&root);
    while (!nodes.empty()) {
        const auto* n = nodes.back();
        nodes.pop_back();
        in_tree[(*n)["pid"].get<int>()] = (*n)["command"].get<string>();
        for (const auto& child : (*n)["children"]) nodes.push_back(&child);
    }
    EXPECT_EQ(in_tree, now);
    step();
    EXPECT_EQ(commands(tvtest::parse_json(telvar_snapshot())["processes"]), now);

    // Read to match the filter, then written.
    telvar_set_process_filter("ssh");
    EXPECT_EQ(listed(0, 2), (Commands{{10, now[10]}, {14, now[14]}}));
    telvar_set_process_filter("graceful");
    EXPECT_EQ(listed(0, 0), (Commands{{12, now[12]}}));
    telvar_set_process_filter(nullptr);

    telvar_cleanup();
    telvar_init();
    EXPECT_EQ(listed(0, 1), now);
}

// ---- signalling -------------------------------------------------------------------

TEST(KillProcess, RejectsPidsBelowOne) {
    // For kill(2), 0 addresses the caller's own process group and -1 every process it may signal,
    // so these must be rejected before the system call.
    for (int pid : {0, -1}) {
        EXPECT_EQ(telvar_kill_process(pid, SIGTERM), -1);
        EXPECT_EQ(string(telvar_last_error()), "Invalid pid: " + std::to_string(pid));
    }
}

TEST(KillProcess, SignalZeroSendsSigterm) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    // Passed on literally, signal 0 would only probe for existence, and the waitpid below would
    // block on a child that never ends.
    EXPECT_EQ(telvar_kill_process(child, 0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(KillProcess, NoSuchProcess) {
    // Above any pid the kernel hands out.
    EXPECT_EQ(telvar_kill_process(2147483647, 0), -1);
    // The message carries 15, the signal really sent, not the 0 passed in.
    EXPECT_EQ(string(telvar_last_error()),
              "kill(2147483647, 15) failed: " + string(strerror(ESRCH)));
    EXPECT_EQ(string(telvar_last_error()), "kill(2147483647, 15) failed: No such process");
}

}  // namespace
