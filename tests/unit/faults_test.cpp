// Fault cases: output growth failing in the middle of a document, processes
// that end while the walk reads them, hostile process files, and processes
// and interfaces coming and going by the thousand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "process_fakes.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;
using tvtest::parse_json;
using tvtest::SysSeam;
using tvtest::TempTree;

using tvtest::process_count;

string read_whole(const string& path) {
    std::ifstream in(path, std::ios::binary);
    return string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- growth that fails in the middle of a document -----------------------------

// Lets the first `s_reallocs_allowed` reallocations through, then fails them all.
int s_reallocs_allowed;
int s_reallocs;
void* counting_realloc(void* p, size_t n) {
    if (s_reallocs++ >= s_reallocs_allowed) return nullptr;
    return std::realloc(p, n);
}

struct GrowthQuery {
    const char* label;
    const char* (*query)();
    strbuf* buf;
    const char* fallback;
    size_t processes;  // how many process objects the whole document holds
};

const char* process_list() { return telvar_processes(0, 2); }
const char* process_tree() { return telvar_process_tree(0); }

size_t processes_in(const GrowthQuery& q, const nlohmann::ordered_json& doc) {
    if (q.buf == &tv::s_buf_snapshot) return doc.at("processes").size();
    return doc.size();  // the tree's roots: every process has parent 0 here
}

TEST(Faults, GrowthFailingMidDocumentGivesTheFallbackAndTheNextCallWorks) {
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;
    seam->getpwuid_r = procfake::getpwuid_r;
    // Control bytes are written as six characters each, so every process
    // object is about 6 KiB and each document needs several growths.
    const string cmdline(1023, '\x01');
    tree.write("/proc/stat", procfake::machine_stat(1000));
    for (int pid = 1; pid <= 60; ++pid) {
        string dir = "/proc/" + std::to_string(pid);
        tree.write(dir + "/stat", procfake::stat_text(pid, "p", 'S', 0, 1, 0, 1, 100, 10));
        tree.write(dir + "/cmdline", cmdline);
    }
    const GrowthQuery queries[] = {
        {"list", process_list, &tv::s_buf_procs, "[]", 60},
        {"tree", process_tree, &tv::s_buf_tree, "[]", 60},
        {"snapshot", telvar_snapshot, &tv::s_buf_snapshot, "{}", 50},
    };
    for (const GrowthQuery& q : queries) {
        for (int allowed = 0; allowed < 3; ++allowed) {
            SCOPED_TRACE(string(q.label) + ", growths allowed: " + std::to_string(allowed));
            telvar_init();  // buffers at their initial capacities
            auto saved = strbuf_alloc_hooks();
            s_reallocs = 0;
            s_reallocs_allowed = allowed;
            strbuf_alloc_hooks().realloc = counting_realloc;
            const char* text = q.query();
            strbuf_alloc_hooks() = saved;
            ASSERT_GT(s_reallocs, allowed) << "the document never needed to grow that far";
            // The cut document is not handed out; its storage stays terminated.
            EXPECT_TRUE(std::strcmp(text, q.fallback) == 0)
                << "a cut document was handed out: ..." << string(text).substr(q.buf->len - 80);
            ASSERT_NE(q.buf->data, nullptr);
            EXPECT_LT(q.buf->len, q.buf->cap);
            EXPECT_EQ(std::strlen(q.buf->data), q.buf->len);

            auto doc = parse_json(q.query());
            EXPECT_EQ(processes_in(q, doc), q.processes);
            telvar_cleanup();
        }
    }
}

// ---- processes that end while the walk reads them --------------------------------

TEST(Faults, ProcessEndingMidWalk) {
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;
    seam->getpwuid_r = procfake::getpwuid_r;
    tree.write("/proc/stat", procfake::machine_stat(1000));
    auto full = [&](int pid) {
        string dir = "/proc/" + std::to_string(pid);
        tree.write(dir + "/stat", procfake::stat_text(pid, "p" + std::to_string(pid), 'R', 1, 10,
                                                       0, 2, 100, 10));
        tree.write(dir + "/cmdline", string("run\0", 4));
        tree.write(dir + "/status", "Name:\tp\nUid:\t1000\t1000\t1000\t1000\n");
        tree.write(dir + "/io", "read_bytes: 10\nwrite_bytes: 20\n");
    };
    full(10);
    // Ended after its stat file was read: the other files are gone.
    tree.write("/proc/11/stat", procfake::stat_text(11, "gone", 'S', 1, 10, 0, 1, 100, 10));
    // Ended before: an empty stat, no stat at all, a stat that cannot be read.
    tree.write("/proc/12/stat", "");
    tree.mkdir("/proc/13");
    tree.mkdir("/proc/14/stat");
    std::filesystem::create_directory_symlink(tree.path() + "/proc/nowhere",
                                              tree.path() + "/proc/15");
    full(16);

    std::vector<telvar_proc_t> records(TELVAR_MAX_PROCS);
    int32_t count = -1;
    ASSERT_EQ(telvar_collect_processes(records.data(), &count, TELVAR_MAX_PROCS, 0, 1.0), 0);
    std::set<int> pids;
    for (int i = 0; i < count; ++i) pids.insert(records[i].pid);
    EXPECT_EQ(pids, (std::set<int>{10, 11, 16}));
    for (int i = 0; i < count; ++i) {
        if (records[i].pid != 11) continue;
        EXPECT_STREQ(records[i].name, "gone");
        EXPECT_STREQ(records[i].command, "[gone]");
        EXPECT_STREQ(records[i].user, "unknown");
        EXPECT_EQ(records[i].read_bytes_sec, 0u);
    }

    // 16 ends between two walks, leaving only its stat file; 10 keeps running.
    tree.remove("/proc/16/cmdline");
    tree.remove("/proc/16/status");
    tree.remove("/proc/16/io");
    auto list = parse_json(telvar_processes(0, 2));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("pid"), 10);
    EXPECT_EQ(list[0].at("user"), "alice");
    EXPECT_EQ(list[2].at("pid"), 16);
    EXPECT_EQ(list[2].at("command"), "[p16]");
    // The same process (pid and start time) under an unchanged /proc directory
    // keeps the owner read before.
    EXPECT_EQ(list[2].at("user"), "alice");
    telvar_cleanup();
}

// The walk, the list, the tree and the snapshot on the real /proc while
// another thread starts processes and kills them as fast as it can.
TEST(Faults, WalksWhileProcessesComeAndGoOnTheRealMachine) {
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread churn([&] {
        std::vector<pid_t> kids;
        while (!stop) {
            for (int i = 0; i < 16; ++i) {
                pid_t pid = fork();
                if (pid == 0) {
                    if (i % 2) _exit(0);  // ends at once; the others wait to be killed
                    for (;;) pause();
                }
                if (pid > 0) kids.push_back(pid);
            }
            for (size_t i = 0; i < kids.size(); i += 2) kill(kids[i], SIGKILL);
            for (pid_t pid : kids) waitpid(pid, nullptr, 0);
            made += static_cast<int>(kids.size());
            kids.clear();
        }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int walks = 0;
    while (std::chrono::steady_clock::now() < until || walks < 3) {
        auto list = parse_json(telvar_processes(0, 2));
        std::set<int> pids;
        for (const auto& p : list) EXPECT_TRUE(pids.insert(p.at("pid").get<int>()).second);
        parse_json(telvar_process_tree(0));
        parse_json(telvar_snapshot());
        ++walks;
    }
    stop = true;
    churn.join();
    EXPECT_GT(made.load(), 0);
    telvar_cleanup();
}

// ---- hostile process files ------------------------------------------------------------

TEST(Faults, StatNameOf64KiBOfClosingParentheses) {
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;
    seam->getpwuid_r = procfake::getpwuid_r;
    tree.write("/proc/stat", procfake::machine_stat(1000));
    tree.write("/proc/7/stat", "7 (" + string(65536, ')') + " R 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 "
                               "3 0 100 1000 10\n");
    tree.write("/proc/8/stat", procfake::stat_text(8, "next", 'R', 1, 1, 0, 4, 100, 10));
    auto list = parse_json(telvar_processes(0, 2));
    ASSERT_EQ(list.size(), 2u);
    // Only the first 1023 bytes are read: the name is cut, nothing follows it.
    EXPECT_EQ(list[0].at("name"), string(127, ')'));
    EXPECT_EQ(list[0].at("command"), "[" + string(127, ')') + "]");
    EXPECT_EQ(list[0].at("status"), "sleeping");
    EXPECT_EQ(list[0].at("ppid"), 0);
    EXPECT_EQ(list[1].at("name"), "next");
    EXPECT_EQ(list[1].at("threads"), 4);
    auto roots = parse_json(telvar_process_tree(0));
    EXPECT_EQ(roots.size(), 2u);  // 7 has parent 0; 8's parent 1 is not there
    telvar_cleanup();
}

// A /proc that lists only the chosen processes of the real machine, as links
// to their directories, so a crowded machine changes nothing here.
class LinkedProc {
public:
    LinkedProc() {
        char tmpl[] = "/tmp/telvar-faults-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directory(root_ + "/proc");
        std::filesystem::create_symlink("/proc/stat", root_ + "/proc/stat");
        tv::io::set_root(root_.c_str());
    }
    ~LinkedProc() {
        tv::io::set_root("");
        std::filesystem::remove_all(root_);
    }
    void add(pid_t pid) const {
        std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), link(pid));
    }
    void remove(pid_t pid) const { std::filesystem::remove(link(pid)); }

private:
    string link(pid_t pid) const { return root_ + "/proc/" + std::to_string(pid); }
    string root_;
};

TEST(Faults, MegabyteCommandLineIsCutAt1023Bytes) {
    // Eight arguments of just under the kernel's 128 KiB limit per argument.
    std::vector<string> args = {"/bin/sh", "-c", "read line", "sh"};
    for (char c = 'a'; c < 'i'; ++c) args.push_back(string(131071, c));
    size_t total = 0;
    for (const string& a : args) total += a.size() + 1;
    ASSERT_GT(total, 1000000u);
    if (sysconf(_SC_ARG_MAX) < static_cast<long>(total) + 65536)
        GTEST_SKIP() << "the stack limit leaves no room for 1 MiB of arguments";
    std::vector<char*> argv;
    for (string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    ASSERT_EQ(rc, 0);
    // The shell waits on its input; its command line is ours once it runs.
    string cmdline;
    for (int i = 0; i < 500 && cmdline.size() < total; ++i) {
        cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.size() < total) usleep(10000);
    }
    ASSERT_EQ(cmdline.size(), total);

    string expected = cmdline.substr(0, 1023);
    for (size_t i = 0; i + 1 < expected.size(); ++i)
        if (expected[i] == '\0') expected[i] = ' ';
    {
        LinkedProc proc;
        proc.add(pid);
        auto list = parse_json(telvar_processes(0, 0));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].at("pid"), pid);
        EXPECT_EQ(list[0].at("command"), expected);
        EXPECT_EQ(expected.substr(0, 29), "/bin/sh -c read line sh aaaaa");
        telvar_cleanup();
    }
    close(in[1]);  // end of input: the shell's read returns and it exits
    int status;
    waitpid(pid, &status, 0);
}

// ---- thousands of short-lived processes ------------------------------------------------

std::vector<telvar_proc_t> walk(int32_t expect) {
    std::vector<telvar_proc_t> records(TELVAR_MAX_PROCS);
    int32_t count = -1;
    EXPECT_EQ(telvar_collect_processes(records.data(), &count, TELVAR_MAX_PROCS, 0, 1.0), 0);
    EXPECT_EQ(count, expect);
    records.resize(count > 0 ? count : 0);
    return records;
}

// More processes than the previous-counter table holds are born, seen by a
// walk and end; then 20,000 live and die between two walks (enough to wrap
// the kernel's pids on a default machine); then a new busy process still
// gets its CPU share.
TEST(Faults, TwentyThousandShortLivedProcessesBetweenTwoWalks) {
    LinkedProc proc;
    const int batches = process_count(15), batch = process_count(200);
    for (int b = 0; b < batches; ++b) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < batch; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                char c;
                close(gate[1]);
                while (read(gate[0], &c, 1) < 0) {
                }
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            kids.push_back(pid);
            proc.add(pid);
        }
        close(gate[0]);
        walk(batch);
        close(gate[1]);  // every child reads end of file and exits
        for (pid_t pid : kids) {
            waitpid(pid, nullptr, 0);
            proc.remove(pid);
        }
    }
    walk(0);
    // These only exit, so vfork makes them without copying our memory.
    for (int i = 0; i < process_count(20000); ++i) {
        pid_t pid = vfork();
        if (pid == 0) _exit(0);
        ASSERT_GT(pid, 0);
        waitpid(pid, nullptr, 0);
    }
    walk(0);

    pid_t busy = fork();
    if (busy == 0) {
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
    }
    ASSERT_GT(busy, 0);
    proc.add(busy);
    walk(1);
    double share = 0;
    for (int i = 0; i < 200 && share == 0; ++i) {
        usleep(20000);
        share = walk(1).at(0).cpu_percent;
    }
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
    EXPECT_GT(share, 0.0);
}

// ---- interfaces coming and going ---------------------------------------------------------

struct FakeInterfaces {
    std::vector<string> names;
    std::deque<ifaddrs> nodes;
    std::deque<sockaddr_in> addrs;
};
FakeInterfaces s_ifs;

int fake_getifaddrs(ifaddrs** out) {
    s_ifs.nodes.clear();
    s_ifs.addrs.clear();
    *out = nullptr;
    ifaddrs* prev = nullptr;
    for (string& name : s_ifs.names) {
        sockaddr_in& a = s_ifs.addrs.emplace_back();
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.1", &a.sin_addr);
        ifaddrs& n = s_ifs.nodes.emplace_back();
        std::memset(&n, 0, sizeof n);
        n.ifa_name = name.data();
        n.ifa_addr = reinterpret_cast<sockaddr*>(&a);
        (prev ? prev->ifa_next : *out) = &n;
        prev = &n;
    }
    return 0;
}
void fake_freeifaddrs(ifaddrs*) {}

// 200 names pass through a window of interfaces that moves on at each
// reading, three times round: every interface that was there at the previous
// reading gets its exact rate, whatever came and went before. The wide window
// leaves no room in the counter table for the new names until the ones gone
// have left theirs.
TEST(Faults, TwoHundredInterfaceNamesComingAndGoing) {
    TempTree tree;
    SysSeam seam;
    seam->getifaddrs = fake_getifaddrs;
    seam->freeifaddrs = fake_freeifaddrs;
    const int names = 200;
    auto per_sec = [](int i) { return static_cast<uint64_t>(1000 * (i % 7 + 1)); };
    std::vector<telvar_net_t> records(TELVAR_MAX_NETS);
    struct {
        int window, shift;
    } const cases[] = {{40, 10}, {60, 20}};
    uint64_t step = 0;  // counters only grow, across both cases
    std::set<int> before;  // the interfaces of the previous reading
    for (auto [window, shift] : cases) {
        for (int move = 0; move < 3 * names / shift; ++move, ++step) {
            SCOPED_TRACE("window " + std::to_string(window) + ", reading " + std::to_string(move));
            int first = move * shift % names;
            s_ifs.names.clear();
            string dev = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
            for (int k = 0; k < window; ++k) {
                int i = (first + k) % names;
                s_ifs.names.push_back("veth" + std::to_string(i));
                uint64_t bytes = per_sec(i) * (step + 1);
                dev += " veth" + std::to_string(i) + ": " + std::to_string(bytes) +
                       " 1 0 0 0 0 0 0 " + std::to_string(bytes / 2) + " 1 0 0 0 0 0 0\n";
            }
            tree.write("/proc/net/dev", dev);
            int count = -1;
            ASSERT_EQ(telvar_collect_network(records.data(), &count, TELVAR_MAX_NETS, 1.0), 0);
            ASSERT_EQ(count, window);
            std::set<int> now;
            for (int k = 0; k < window; ++k) {
                int i = (first + k) % names;
                now.insert(i);
                bool was_there = before.count(i) != 0;
                ASSERT_EQ(records[k].name, "veth" + std::to_string(i));
                ASSERT_EQ(records[k].down_bytes_sec, was_there ? per_sec(i) : 0) << records[k].name;
                ASSERT_EQ(records[k].up_bytes_sec, was_there ? per_sec(i) / 2 : 0)
                    << records[k].name;
            }
            before = now;
        }
    }
    auto nets = parse_json(telvar_network());
    EXPECT_EQ(nets.size(), 60u);
    telvar_cleanup();
}

}  // namespace
