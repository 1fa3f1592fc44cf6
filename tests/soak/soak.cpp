// A long run: snapshots in a loop on a fixture machine whose counters move,
// with the host's resident memory watched. It stops after TELVAR_SOAK_COUNT
// snapshots (100,000) or TELVAR_SOAK_SECONDS (20), whichever comes first.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;

// An unset variable, text that doesn't begin with a number, zero and a negative value all give
// normal, because atol returns 0 for what it can't read.
long setting(const char* name, long normal) {
    const char* text = std::getenv(name);
    long v = text ? std::atol(text) : 0;
    return v > 0 ? v : normal;
}

// VmRSS of this process in KiB.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    // No VmRSS line was found; the test's check for a value above 0 turns this into a failure.
    return -1;
}

// Open descriptors of this process.
long open_descriptors() {
    long n = 0;
    // The iterator's own descriptor is in the listing too. It adds the same one to both counts the
    // test compares, so it cancels out.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Gives every path the same file system: 2^20 blocks of 4096 bytes make 4 GiB, with 2^18 blocks (1
// GiB) available.
int fake_statvfs(const char*, struct statvfs* out) {
    std::memset(out, 0, sizeof *out);
    out->f_frsize = 4096;
    out->f_blocks = 1 << 20;
    out->f_bavail = 1 << 18;
    return 0;
}

// Static storage, since the list handed out by fake_getifaddrs has to outlive the call.
sockaddr_in s_addr;
ifaddrs s_ifs[2];
char s_lo[] = "lo", s_eth[] = "eth0";
int fake_getifaddrs(ifaddrs** out) {
    s_addr.sin_family = AF_INET;
    s_addr.sin_addr.s_addr = htonl(0x0a000002);
    s_ifs[0] = ifaddrs{};
    // Clearing the entry also leaves its ifa_next null, which ends the list after eth0.
    s_ifs[1] = ifaddrs{};
    s_ifs[0].ifa_name = s_lo;
    s_ifs[0].ifa_addr = reinterpret_cast<sockaddr*>(&s_addr);
    s_ifs[0].ifa_next = &s_ifs[1];
    s_ifs[1].ifa_name = s_eth;
    s_ifs[1].ifa_addr = reinterpret_cast<sockaddr*>(&s_addr);
    *out = s_ifs;
    return 0;
}
// Does nothing because the list is static; the real freeifaddrs must not be given it.
void fake_freeifaddrs(ifaddrs*) {}

// Every area of a small machine, from the committed fixtures plus the files
// whose counters the loop moves.
void build_machine(const tvtest::TempTree& tree) {
    namespace fs = std::filesystem;
    // The order matters where two fixtures hold the same path: the later one overwrites the
    // earlier.
    for (const char* name : {"proc_tree", "cpu_laptop", "memory_typical", "disks_mounts",
                             "battery_laptop", "gpu_drm"})
        fs::copy(string(TELVAR_FIXTURES) + "/" + name, tree.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    tree.write("/etc/os-release", "PRETTY_NAME=\"Soak Linux\"\n");
}

// Digits appended to the step scale each counter: step 102 gives 1020 user, 102 system and 10200
// idle ticks. All of them rise together as long as step rises.
void move_counters(const tvtest::TempTree& tree, unsigned long step) {
    string n = std::to_string(step);
    tree.write("/proc/stat", "cpu  " + n + "0 0 " + n + " " + n + "00 0 0 0 0 0 0\ncpu0 " + n +
                                 "0 0 " + n + " " + n + "00 0 0 0 0\nintr 0\n");
    tree.write("/proc/diskstats", "   8       1 sda1 1 0 " + n + "0 0 1 0 " + n + " 0 0 0 0\n");
    tree.write("/proc/net/dev", "h\nh\n    lo: " + n + " 1 0 0 0 0 0 0 " + n +
                                    " 1 0 0 0 0 0 0\n  eth0: " + n + "000 1 0 0 0 0 0 0 " + n +
                                    "00 1 0 0 0 0 0 0\n");
    tree.write("/proc/100/io", "read_bytes: " + n + "00\nwrite_bytes: " + n + "\n");
}

TEST(Soak, ManySnapshotsKeepTheHostsMemoryFlat) {
    const long count = setting("TELVAR_SOAK_COUNT", 100000);
    const long seconds = setting("TELVAR_SOAK_SECONDS", 20);
    const long warm_up = 1000;
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    seam->statvfs = fake_statvfs;
    seam->getifaddrs = fake_getifaddrs;
    seam->freeifaddrs = fake_freeifaddrs;
    // Paths that don't exist keep the host's own GPU tool and library out of the run.
    seam->gpu_tool_paths[0] = seam->gpu_tool_paths[1] = "/nonexistent/nvidia-smi";
    seam->gpu_library = "/nonexistent/libnvidia-ml.so.1";
    build_machine(tree);
    move_counters(tree, 1);

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long done = 0, rss_after_warm_up = -1, fds_after_warm_up = -1;
    size_t length = 0;
    for (; done < count; ++done) {
        // Steps run 2, 102, 202 and so on, above the 1 written before the loop, so the counters
        // never go back. The snapshots in between read unchanged files.
        if (done % 100 == 0) move_counters(tree, static_cast<unsigned long>(done) + 2);
        const char* text = telvar_snapshot();
        size_t n = std::strlen(text);
        // A cheap look at every document, a full parse now and then.
        ASSERT_EQ(std::strncmp(text, "{\"cpu\":{", 8), 0) << done;
        // An empty text has already failed the prefix check, so n - 1 can't wrap around.
        ASSERT_EQ(text[n - 1], '}') << done;
        if (done % 1000 == 0) {
            auto doc = tvtest::parse_json(text);
            ASSERT_EQ(doc.at("processes").size(), 11u) << done;
            ASSERT_EQ(doc.at("network").size(), 2u) << done;
            // Only numbers change: the document keeps about its first length.
            if (length == 0) length = n;
            // With a first document of 4000 bytes, a later one must stay below 5000; text piling
            // up from call to call would break this.
            ASSERT_LT(n, length + length / 4) << done;
            // First called on pass 0, so memory these queries take on first use is already in the
            // warm-up figure.
            telvar_history(0, 300);
            telvar_cpu_core_history(300);
        }
        // True once, at done == 999, when 1000 snapshots have been made.
        if (done + 1 == warm_up) {
            rss_after_warm_up = resident_kib();
            fds_after_warm_up = open_descriptors();
        }
        // The clock is read only every 256th pass, so the earliest timed stop that satisfies the
        // warm-up check is at done == 1024.
        if ((done & 255) == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    // Taken before the closing history query and its parse, which allocate memory of their own.
    long rss_end = resident_kib();
    std::printf("%ld snapshots; VmRSS %ld KiB after %ld, %ld KiB at the end\n", done,
                rss_after_warm_up, warm_up, rss_end);
    // A TELVAR_SOAK_COUNT below 1000 fails here as well.
    ASSERT_GE(done, warm_up) << "too slow to get past the warm-up";
    ASSERT_GT(rss_after_warm_up, 0);
    // Over 99,000 snapshots after the warm-up, growth of just 3 bytes each comes to about 290 KiB
    // and fails. Shrinking passes.
    EXPECT_LE(rss_end - rss_after_warm_up, 256) << "resident memory grew";
    EXPECT_EQ(open_descriptors(), fds_after_warm_up) << "descriptors leaked";
    EXPECT_EQ(tvtest::parse_json(telvar_history(0, 300)).size(), 300u);
    telvar_cleanup();
}

}  // namespace
