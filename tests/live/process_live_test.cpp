// Cross-checks of the process views on the real machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <cmath>
#include <string>
#include <vector>

#include "api/library.h"
#include "io/reader.h"
#include "telvar.h"
#include "process_count.h"

namespace {

using std::string;

// A file of this process's /proc directory as the kernel writes it: opened
// relative to the directory, as the walk does, since a tool such as valgrind
// answers "/proc/self/cmdline" with the program's arguments instead of its own.
string read_own(const char* leaf) {
    string text;
    int dir = open(("/proc/" + std::to_string(getpid())).c_str(), O_RDONLY | O_DIRECTORY);
    int fd = dir >= 0 ? openat(dir, leaf, O_RDONLY) : -1;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    if (dir >= 0) close(dir);
    return text;
}

// A /proc that lists only the given processes: links to their real
// directories, so a busy machine with more processes than a walk holds still
// shows them.
class OnlyThese {
public:
    explicit OnlyThese(std::initializer_list<pid_t> pids) {
        char tmpl[] = "/tmp/telvar-live-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directory(root_ + "/proc");
        std::filesystem::create_symlink("/proc/stat", root_ + "/proc/stat");
        for (pid_t pid : pids)
            std::filesystem::create_symlink("/proc/" + std::to_string(pid),
                                            root_ + "/proc/" + std::to_string(pid));
        tv::io::set_root(root_.c_str());
    }
    ~OnlyThese() {
        tv::io::set_root("");
        std::filesystem::remove_all(root_);
    }

private:
    string root_;
};

std::vector<telvar_proc_t> walk() {
    std::vector<telvar_proc_t> procs(TELVAR_MAX_PROCS);
    int32_t count = 0;
    EXPECT_EQ(telvar_collect_processes(procs.data(), &count, TELVAR_MAX_PROCS, 0, 1.0), 0);
    procs.resize(count);
    return procs;
}

const telvar_proc_t* find(const std::vector<telvar_proc_t>& procs, int pid) {
    for (const auto& p : procs)
        if (p.pid == pid) return &p;
    return nullptr;
}

TEST(ProcessLive, ThisProcessReadsAsTheKernelShowsIt) {
    OnlyThese only{getpid()};
    auto procs = walk();
    ASSERT_EQ(procs.size(), 1u);
    const telvar_proc_t* me = &procs[0];
    ASSERT_EQ(me->pid, getpid());

    string comm = read_own("comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    EXPECT_EQ(string(me->name), comm);

    string cmdline = read_own("cmdline").substr(0, 1023);
    for (size_t i = 0; i + 1 < cmdline.size(); ++i)
        if (cmdline[i] == '\0') cmdline[i] = ' ';
    EXPECT_EQ(string(me->command), cmdline.c_str());

    EXPECT_EQ(me->ppid, getppid());
    EXPECT_STREQ(me->status, "running");
    EXPECT_GE(me->threads, 1);
    EXPECT_GT(me->memory_bytes, 0u);

    struct passwd pw, *found = nullptr;
    char buf[4096];
    getpwuid_r(getuid(), &pw, buf, sizeof buf, &found);
    EXPECT_EQ(string(me->user), found ? string(found->pw_name) : std::to_string(getuid()));
}

// Nice, start ticks and CPU time of the list agree with the in-depth reading
// of the same process.
TEST(ProcessLive, ListedTimesAgreeWithTheProcessQuery) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Niced, and with some CPU time used, before it says so and sleeps.
        setpriority(PRIO_PROCESS, 0, 6);
        timespec start, now;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 < 0.1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    OnlyThese only{child};
    nlohmann::json listed = nlohmann::json::parse(telvar_processes(0, 0));
    nlohmann::json detail = nlohmann::json::parse(telvar_process(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["nice"], 6);
    EXPECT_EQ(listed[0]["start_ticks"], detail["start_ticks"]);
    double seconds = listed[0]["cpu_seconds"];
    EXPECT_GE(seconds, 0.09);  // a tenth of a second, less a tick's rounding
    EXPECT_NEAR(seconds, double(detail["cpu_times"]["user"]) + double(detail["cpu_times"]["system"]),
                0.005);
    telvar_cleanup();
}

TEST(ProcessLive, BusyChildGetsAShare) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (unsigned long i = 0;; ++i) asm volatile("" : "+r"(i));
    }
    std::vector<telvar_proc_t> procs;
    {
        OnlyThese only{child};
        walk();
        usleep(300 * 1000);
        procs = walk();
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const telvar_proc_t* p = find(procs, child);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->cpu_percent, 0.0);
}

// A child that touches `bytes` of fresh memory, says so through the pipe and
// waits to be killed (the alarm ends it should the test die first).
pid_t start_resident_child(size_t bytes) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        close(fds[0]);
        volatile char* block = static_cast<volatile char*>(malloc(bytes));
        for (size_t i = 0; block && i < bytes; i += 512) block[i] = 1;
        char ready = 'r';
        if (write(fds[1], &ready, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    char ready = 0;
    if (pid > 0 && read(fds[0], &ready, 1) != 1) ready = 0;
    close(fds[0]);
    if (pid > 0 && ready != 'r') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// statm's resident pages of a process, as the kernel gives them now.
long statm_pages(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long size = -1, resident = -1;
    in >> size >> resident;
    return resident;
}

TEST(ProcessLive, ResidentSizeAgreesWithStatm) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t sizes[] = {0, 1u << 20, 4u << 20, 16u << 20};
    std::vector<pid_t> kids;
    for (size_t bytes : sizes) {
        pid_t pid = start_resident_child(bytes);
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    std::vector<telvar_proc_t> procs;
    std::vector<long> before, after;
    {
        OnlyThese only{kids[0], kids[1], kids[2], kids[3]};
        for (pid_t pid : kids) before.push_back(statm_pages(pid));
        procs = walk();
        for (pid_t pid : kids) after.push_back(statm_pages(pid));
    }
    for (pid_t pid : kids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(procs.size(), kids.size());
    for (size_t i = 0; i < kids.size(); ++i) {
        const telvar_proc_t* p = find(procs, kids[i]);
        ASSERT_NE(p, nullptr);
        long pages = static_cast<long>(p->memory_bytes / page);
        long low = std::min(before[i], after[i]) - 2, high = std::max(before[i], after[i]) + 2;
        EXPECT_GE(pages, low) << "child touching " << sizes[i] << " bytes";
        EXPECT_LE(pages, high) << "child touching " << sizes[i] << " bytes";
        EXPECT_EQ(p->memory_bytes % page, 0u);
        // What the child touched is resident on top of what it shares with the test.
        EXPECT_GE(p->memory_bytes, sizes[i]);
        if (i > 0) {
            const telvar_proc_t* smallest = find(procs, kids[0]);
            EXPECT_GE(p->memory_bytes - smallest->memory_bytes, sizes[i] - 64 * page)
                << "child touching " << sizes[i] << " bytes";
        }
    }
}

// Children of the test that sleep under one name (the last one spins); each
// dies with the test and ends itself after a while should the test die first.
class Brood {
public:
    Brood(int count, const string& name) {
        for (int i = 0; i < count; ++i) {
            bool busy = i == count - 1;
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                prctl(PR_SET_NAME, name.c_str());
                alarm(60);
                if (busy)
                    for (unsigned long n = 0;; ++n) asm volatile("" : "+r"(n));
                for (;;) pause();
            }
            if (pid < 0) break;
            pids.push_back(pid);
        }
    }
    ~Brood() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    std::vector<pid_t> pids;
};

std::set<int> pids_in_proc() {
    std::set<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == string::npos)
            pids.insert(std::stoi(name));
    }
    return pids;
}

const nlohmann::ordered_json* node_of(const nlohmann::ordered_json& nodes, int pid) {
    for (const auto& n : nodes) {
        if (n["pid"].get<int>() == pid) return &n;
        if (const auto* found = node_of(n["children"], pid)) return found;
    }
    return nullptr;
}

// More processes than TELVAR_MAX_PROCS on the real machine (a share of them
// under valgrind): the list, the filter and the tree hold every one, and the
// newest, busy one has its CPU share.
TEST(ProcessLive, EveryChildOfABusyMachineIsListed) {
    const string name = "tvkids" + std::to_string(getpid());
    Brood brood(tvtest::process_count(2300), name);
    ASSERT_EQ(brood.pids.size(), static_cast<size_t>(tvtest::process_count(2300)));
    const std::set<int> kids(brood.pids.begin(), brood.pids.end());
    const int busy = brood.pids.back();

    ASSERT_EQ(telvar_init(), 0);
    usleep(300 * 1000);
    std::set<int> before = pids_in_proc();
    auto list = nlohmann::ordered_json::parse(telvar_processes(0, 2));
    std::set<int> after = pids_in_proc();
    std::map<int, double> listed;
    for (const auto& p : list) listed[p["pid"].get<int>()] = p["cpu_percent"].get<double>();
    for (int pid : before)
        if (after.count(pid)) EXPECT_EQ(listed.count(pid), 1u) << "pid " << pid << " missing";
    for (int pid : kids) ASSERT_EQ(listed.count(pid), 1u) << "child " << pid << " missing";
    EXPECT_GT(listed[busy], 0.0);

    telvar_set_process_filter(name.c_str());
    auto filtered = nlohmann::ordered_json::parse(telvar_processes(0, 2));
    std::set<int> matched;
    for (const auto& p : filtered) matched.insert(p["pid"].get<int>());
    EXPECT_EQ(matched, kids);

    telvar_set_process_filter(nullptr);
    auto forest = nlohmann::ordered_json::parse(telvar_process_tree(0));
    const auto* me = node_of(forest, getpid());
    ASSERT_NE(me, nullptr);
    std::set<int> under_me;
    for (const auto& c : (*me)["children"]) under_me.insert(c["pid"].get<int>());
    for (int pid : kids) EXPECT_EQ(under_me.count(pid), 1u) << "child " << pid;
    telvar_cleanup();
}

void collect_pids(const nlohmann::ordered_json& nodes, std::multiset<int>& out) {
    for (const auto& n : nodes) {
        out.insert(n["pid"].get<int>());
        collect_pids(n["children"], out);
    }
}

TEST(ProcessLive, TreeHoldsEveryProcessOnce) {
    string text = telvar_process_tree(0);
    auto json = nlohmann::ordered_json::parse(text);
    std::multiset<int> seen;
    collect_pids(json, seen);

    // The walk the tree was built from.
    std::set<int> walked;
    for (int i = 0; i < tv::s_procs_count; ++i) walked.insert(tv::s_procs[i].pid);
    EXPECT_EQ(seen.size(), walked.size());
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()), walked);
    for (int pid : walked) EXPECT_EQ(seen.count(pid), 1u) << "pid " << pid;
    EXPECT_EQ(seen.count(getpid()), 1u);
    telvar_cleanup();
}

TEST(ProcessLive, ListByPidIsAscending) {
    auto json = nlohmann::ordered_json::parse(telvar_processes(0, 2));
    ASSERT_FALSE(json.empty());
    int last = 0;
    bool me = false;
    for (const auto& p : json) {
        int pid = p["pid"].get<int>();
        EXPECT_GT(pid, last);
        last = pid;
        me = me || pid == getpid();
    }
    EXPECT_TRUE(me);
    EXPECT_EQ(json.size(), static_cast<size_t>(tv::s_procs_count));
    telvar_cleanup();
}

}  // namespace

// The owner is remembered per process; a child that calls setuid must still
// show its new user at the next reading.
TEST(ProcessLive, ChildThatCallsSetuidShowsItsNewUser) {
    if (geteuid() != 0) GTEST_SKIP() << "setuid to another user needs root";
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    uid_t target = nobody->pw_uid;
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1 || setuid(target) != 0) _exit(1);
        if (write(done[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    auto user_of_child = [&] {
        auto list = nlohmann::json::parse(telvar_processes(0, 2));
        for (const auto& p : list)
            if (p.at("pid") == child) return p.at("user").get<string>();
        return string("(not listed)");
    };
    telvar_init();
    EXPECT_EQ(user_of_child(), "root");
    EXPECT_EQ(user_of_child(), "root");  // read from what the library remembers
    char c;
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(user_of_child(), nobody->pw_name);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
    telvar_cleanup();
}

namespace {

uint64_t written_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

double seconds_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// A child that writes a quarter mebibyte every 25 ms uses little CPU time, so
// the walks of snapshots that do not write its record may leave its I/O
// counters unread; the list that writes it still gives the rate its own
// counters show over the time between the two lists.
TEST(ProcessLive, WriteRateOfAQuietWriterSpansTheTimeSinceItWasLastRead) {
    char path[] = "telvar-io-XXXXXX";  // the working directory: storage that counts writes
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, "tv-quiet-writer");
        static char block[256 * 1024];
        std::memset(block, 'x', sizeof block);
        for (int i = 0; i < 400; ++i) {  // ten seconds at most
            // Written back at once, so that writing the same blocks again counts again.
            if (pwrite(fd, block, sizeof block, static_cast<off_t>(i % 4) * sizeof block) < 0 ||
                fdatasync(fd) != 0)
                _exit(1);
            usleep(25000);
        }
        _exit(0);
    }
    close(fd);
    telvar_init();
    telvar_set_process_filter("tv-quiet-writer");
    auto rate_in_list = [] {
        auto list = nlohmann::json::parse(telvar_processes(0, 0));
        return list.size() == 1 ? list[0]["write_bytes_sec"].get<double>() : -1.0;
    };
    usleep(100000);
    rate_in_list();
    // The writer's own counter at the list's reading and at each snapshot:
    // whether a snapshot's walk read the writer's I/O depends on whether it
    // ran a clock tick, so the list's rate spans the time since one of these.
    uint64_t bytes[4];
    double times[4];
    bytes[0] = written_bytes(pid);
    times[0] = seconds_now();
    for (int i = 1; i < 4; ++i) {
        usleep(300000);
        telvar_snapshot();
        bytes[i] = written_bytes(pid);
        times[i] = seconds_now();
    }
    usleep(300000);
    double rate = rate_in_list();
    uint64_t end_bytes = written_bytes(pid);
    double end = seconds_now();
    telvar_set_process_filter("");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (end_bytes == bytes[0]) GTEST_SKIP() << "the working directory's storage counts no written bytes";
    // Over the time since one of those readings; bytes of the whole span over
    // the last interval alone (several times more) match none of them.
    std::string candidates;
    bool near = false;
    for (int i = 0; i < 4; ++i) {
        double expected = static_cast<double>(end_bytes - bytes[i]) / (end - times[i]);
        near = near || std::fabs(rate - expected) <= expected * 0.3;
        candidates += " " + std::to_string(expected);
    }
    EXPECT_TRUE(near) << "rate " << rate << ", the writer's own since each reading:" << candidates;
}
