// Rates over a sound window on the real machine: a host that takes the
// snapshot once a second and reads the list, the CPU and the load 3 ms later
// sees a one-CPU burner at about one CPU; a loop device back at its mount
// shows no rate for what was read while it was away, and a bind mount shows
// the device's rate; an interface back with its address shows no rate for what
// went out meanwhile; an alias label is no interface; a thread is no process.
#include <pthread.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "telvar.h"

extern char** environ;

namespace {

using nlohmann::json;

// Runs argv (no shell) and returns its exit status, its standard output in *out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child spinning on one CPU, killed when it goes out of scope.
class Burner {
public:
    explicit Burner(int cpu) {
        pid_ = fork();
        if (pid_ == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
            for (volatile unsigned long i = 0;; i = i + 1) {
            }
        }
    }
    ~Burner() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The last CPU this process may run on.
int last_allowed_cpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

double share_of(const json& list, pid_t pid) {
    for (const json& p : list)
        if (p["pid"] == pid) return p["cpu_percent"].get<double>();
    return -1;
}

// The CPU time of a process in clock ticks, as the kernel counts it.
double own_ticks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char text[1024];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                          &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime);
}

double seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A loaded machine (the suite runs in parallel) may give the burner less than
// its CPU, so each share is held against the burner's own CPU time over the
// second since the previous snapshot; a window of 3 ms would read a 10 ms
// tick as 0 % or 300 %.
constexpr double kNear = 15.0;
constexpr double kHigh = 115.0;

TEST(RateWindowLive, TheListCpuAndLoadRightAfterTheSnapshotSeeTheBurnerAtOneCpu) {
    int cpu = last_allowed_cpu();
    Burner burner(cpu);
    ASSERT_GT(burner.pid(), 0);
    telvar_init();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double own = 0;
    int checked = 0;
    bool last_sound = false;
    double ticks_before = own_ticks(burner.pid()), at_before = seconds();
    for (int round = 0; round < 4; ++round) {
        usleep(1000000);
        double walk_began = seconds();
        json snap = json::parse(telvar_snapshot());
        double ticks_now = own_ticks(burner.pid()), at_now = seconds();
        usleep(3000);
        double list_began = seconds();
        json list = json::parse(telvar_processes(0, 0));
        // A walk over the thousands of processes another test makes meanwhile
        // reads the burner and the machine's ticks a long time apart.
        bool long_walks = at_now - walk_began > 0.1 || seconds() - list_began > 0.1;
        json core = json::parse(telvar_cpu())["per_core"];
        json load = json::parse(telvar_load());
        double listed = share_of(list, burner.pid());
        double in_snapshot = share_of(snap["processes"], burner.pid());
        own = (ticks_now - ticks_before) / hz / (at_now - at_before) * 100.0;
        ticks_before = ticks_now;
        at_before = at_now;
        std::printf("round %d: snapshot %.2f, list 3 ms later %.2f, its own %.2f, core %d %.2f\n",
                    round, in_snapshot, listed, own, cpu, core[cpu].get<double>());
        if (round == 0) continue;  // the burner may have started inside the first window
        // Too little CPU for the burner to tell a sound window from a short one.
        last_sound = own >= 2 * kNear && !long_walks;
        if (!last_sound) continue;
        ++checked;
        EXPECT_NEAR(listed, own, kNear);
        EXPECT_LE(listed, kHigh);
        EXPECT_GE(core[cpu].get<double>(), own - kNear);
        // The burner keeps its share of one CPU of cpus busy: idle is below the rest.
        ASSERT_TRUE(load["cpu_times_percent"]["idle"].is_number());
        EXPECT_LE(load["cpu_times_percent"]["idle"].get<double>(),
                  100.0 - (own - kNear) / static_cast<double>(cpus));
    }
    // One process in depth, first asked right after the walk measured it.
    json detail = json::parse(telvar_process(burner.pid()));
    std::printf("process(pid) first asked: %.2f\n", detail["cpu_percent"].get<double>());
    if (last_sound) {
        EXPECT_NEAR(detail["cpu_percent"].get<double>(), own, kNear);
        EXPECT_LE(detail["cpu_percent"].get<double>(), kHigh);
    }
    telvar_cleanup();
    if (checked == 0) GTEST_SKIP() << "the machine gave the burner too little CPU to tell";
}

std::atomic<bool> s_thread_stop{false};
std::atomic<pid_t> s_thread_tid{0};

void* linger(void*) {
    s_thread_tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!s_thread_stop) usleep(1000);
    return nullptr;
}

TEST(RateWindowLive, AThreadIdIsNoProcess) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, linger, nullptr), 0);
    while (s_thread_tid == 0) usleep(1000);
    pid_t tid = s_thread_tid;
    // Every query about one process, the one in depth, its threads and its files.
    const std::pair<const char*, const char* (*)(int32_t)> queries[] = {
        {"process", telvar_process}, {"threads", telvar_threads}, {"open_files", telvar_open_files}};
    for (const auto& [name, query] : queries) {
        EXPECT_STREQ(query(tid), "{}") << name;
        EXPECT_EQ(std::string(telvar_last_error()), "No such process: " + std::to_string(tid)) << name;
        EXPECT_STRNE(query(getpid()), "{}") << name;
    }
    s_thread_stop = true;
    pthread_join(t, nullptr);
    telvar_cleanup();
}

// A loop device with an ext4 file system, mounted at two places (the second
// a bind mount), released at the end.
class LoopDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        char dir[] = "/tmp/telvar-loop-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        image_ = dir_ + "/image";
        a_ = dir_ + "/a";
        b_ = dir_ + "/b";
        mkdir(a_.c_str(), 0755);
        mkdir(b_.c_str(), 0755);
        if (run({"truncate", "-s", "96M", image_}) != 0) GTEST_SKIP() << "no truncate";
        std::string dev;
        if (run({"losetup", "-f", "--show", image_}, &dev) != 0 || dev.empty())
            GTEST_SKIP() << "no loop device here";
        dev_ = dev.substr(0, dev.find('\n'));
        if (run({"mkfs.ext4", "-q", "-F", dev_}) != 0) GTEST_SKIP() << "no mkfs.ext4";
        ASSERT_EQ(mount(dev_.c_str(), a_.c_str(), "ext4", 0, nullptr), 0);
        name_ = dev_.substr(dev_.rfind('/') + 1);
    }
    void TearDown() override {
        if (!b_.empty()) umount(b_.c_str());
        if (!a_.empty()) umount(a_.c_str());
        if (!dev_.empty()) run({"losetup", "-d", dev_});
        if (!dir_.empty()) run({"rm", "-rf", dir_});
        telvar_cleanup();
    }
    const json* row(const json& disks, const std::string& mount) {
        for (const json& d : disks)
            if (d["mount"] == mount) return &d;
        return nullptr;
    }
    std::string dir_, image_, a_, b_, dev_, name_;
};

TEST_F(LoopDevice, BackAtItsMountItShowsNoRateForWhatWasReadWhileAway) {
    telvar_init();
    ASSERT_NE(row(json::parse(telvar_disks()), a_), nullptr);
    ASSERT_EQ(umount(a_.c_str()), 0);
    usleep(1000000);
    EXPECT_EQ(row(json::parse(telvar_disks()), a_), nullptr);
    // 64 MiB read straight from the device while no mount shows it.
    ASSERT_EQ(run({"dd", "if=" + dev_, "of=/dev/null", "bs=1M", "count=64", "iflag=direct",
                   "status=none"}),
              0);
    usleep(1000000);
    telvar_disks();
    ASSERT_EQ(mount(dev_.c_str(), a_.c_str(), "ext4", 0, nullptr), 0);
    usleep(1000000);
    const json disks = json::parse(telvar_disks());
    const json* back = row(disks, a_);
    ASSERT_NE(back, nullptr);
    std::printf("first row back: read %llu B/s\n",
                static_cast<unsigned long long>((*back)["read_bytes_sec"].get<uint64_t>()));
    // Mounting reads a few blocks; the 64 MiB belong to no window of this row.
    EXPECT_LT((*back)["read_bytes_sec"].get<uint64_t>(), 4u << 20);
}

TEST_F(LoopDevice, ABindMountShowsTheDevicesRate) {
    // The type is ignored for a bind; given, so valgrind has a string to check.
    ASSERT_EQ(mount(a_.c_str(), b_.c_str(), "none", MS_BIND, nullptr), 0);
    telvar_init();
    usleep(300000);
    telvar_disks();
    ASSERT_EQ(run({"dd", "if=/dev/zero", "of=" + a_ + "/fill", "bs=1M", "count=32",
                   "oflag=direct", "status=none"}),
              0);
    usleep(300000);
    const json disks = json::parse(telvar_disks());
    const json* one = row(disks, a_);
    const json* two = row(disks, b_);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::printf("bind mounts: %llu and %llu B/s written\n",
                static_cast<unsigned long long>((*one)["write_bytes_sec"].get<uint64_t>()),
                static_cast<unsigned long long>((*two)["write_bytes_sec"].get<uint64_t>()));
    EXPECT_GT((*one)["write_bytes_sec"].get<uint64_t>(), 1u << 20);
    EXPECT_EQ((*one)["write_bytes_sec"], (*two)["write_bytes_sec"]);
    EXPECT_EQ((*one)["read_bytes_sec"], (*two)["read_bytes_sec"]);
}

// In a network namespace of the test's own, a veth pair vA-vB.
class NetNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here";
        if (run({"ip", "link", "add", "vA", "type", "veth", "peer", "name", "vB"}) != 0)
            GTEST_SKIP() << "no veth links";
        ASSERT_EQ(run({"ip", "link", "set", "vA", "up"}), 0);
        ASSERT_EQ(run({"ip", "link", "set", "vB", "up"}), 0);
    }
    void TearDown() override { telvar_cleanup(); }
    static const json* find(const json& nets, const std::string& name) {
        for (const json& n : nets)
            if (n["name"] == name) return &n;
        return nullptr;
    }
    // Raw frames out of vA, bytes in all: they count as sent by vA.
    static void send_frames(uint64_t bytes) {
        int fd = socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(fd, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("vA"));
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xff, 6);
        unsigned char frame[1514] = {};
        std::memset(frame, 0xff, 6);
        frame[6] = 0x02;
        frame[12] = 0x88;  // a local experimental ether type
        frame[13] = 0xb5;
        for (uint64_t sent = 0; sent < bytes; sent += sizeof frame)
            ASSERT_EQ(sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to),
                      static_cast<ssize_t>(sizeof frame));
        close(fd);
    }
};

// A device with a second address under an alias label is listed once, with
// its first address.
TEST_F(NetNamespace, AnAliasLabelIsNoInterfaceOfItsOwn) {
    ASSERT_EQ(run({"ip", "addr", "add", "10.9.0.1/24", "dev", "vA"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "10.9.0.2/24", "dev", "vA", "label", "vA:1"}), 0);
    json nets = json::parse(telvar_network());
    EXPECT_EQ(find(nets, "vA:1"), nullptr) << nets.dump();
    const json* a = find(nets, "vA");
    ASSERT_NE(a, nullptr) << nets.dump();
    EXPECT_EQ((*a)["ip"], "10.9.0.1");
    int listed = 0;
    for (const json& n : nets) listed += n["name"] == "vA";
    EXPECT_EQ(listed, 1);
}

// An interface that lost its IPv4 address while 20 MiB went out: its first
// row back has no reading to spread them over.
TEST_F(NetNamespace, BackWithItsAddressItShowsNoRateForWhatWentOutWhileAway) {
    ASSERT_EQ(run({"ip", "addr", "add", "10.9.0.1/24", "dev", "vA"}), 0);
    telvar_init();
    ASSERT_NE(find(json::parse(telvar_network()), "vA"), nullptr);
    ASSERT_EQ(run({"ip", "addr", "del", "10.9.0.1/24", "dev", "vA"}), 0);
    usleep(1000000);
    EXPECT_EQ(find(json::parse(telvar_network()), "vA"), nullptr);
    send_frames(20u << 20);
    usleep(1000000);
    telvar_network();
    ASSERT_EQ(run({"ip", "addr", "add", "10.9.0.1/24", "dev", "vA"}), 0);
    usleep(1000000);
    json nets = json::parse(telvar_network());
    const json* back = find(nets, "vA");
    ASSERT_NE(back, nullptr);
    std::printf("interface back: sent %llu B/s, %llu B in all\n",
                static_cast<unsigned long long>((*back)["up_bytes_sec"].get<uint64_t>()),
                static_cast<unsigned long long>((*back)["total_sent"].get<uint64_t>()));
    EXPECT_GE((*back)["total_sent"].get<uint64_t>(), 20u << 20);
    EXPECT_LT((*back)["up_bytes_sec"].get<uint64_t>(), 1u << 20);
}

}  // namespace
