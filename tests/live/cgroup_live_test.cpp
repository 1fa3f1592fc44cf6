// The cgroup queries on the real machine: cgroups of the test's own with
// limits set, a child moved into them, and the listing against the cgroup
// files read directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_count.h"
#include "telvar.h"

namespace {

namespace fs = std::filesystem;
using std::string;

string read_text(const string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const string& path, const string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

uint64_t read_number(const string& path) {
    string text = read_text(path);
    return text.empty() ? 0 : std::stoull(text);
}

// One hierarchy as mountinfo gives it: the mount point, and whether it is v2.
struct Hierarchy {
    string dir;
    int version = 0;
};

// The hierarchy that holds a controller: its v1 mount, else the unified one
// (when the controller is enabled there, if asked).
Hierarchy find_hierarchy(const string& controller, bool enabled = true) {
    std::ifstream in("/proc/self/mountinfo");
    string line;
    Hierarchy v1, v2;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<string> f;
        for (string x; fields >> x;) f.push_back(x);
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size() || f[3] != "/") continue;
        const string& type = f[dash + 1];
        string opts = "," + f[dash + 3] + ",";
        if (type == "cgroup2" && v2.dir.empty()) v2 = {f[4], 2};
        if (type == "cgroup" && v1.dir.empty() && opts.find("," + controller + ",") != string::npos)
            v1 = {f[4], 1};
    }
    if (!v1.dir.empty()) return v1;
    if (!v2.dir.empty() && !enabled) return v2;
    if (!v2.dir.empty() &&
        (" " + read_text(v2.dir + "/cgroup.subtree_control")).find(" " + controller) !=
            string::npos)
        return v2;
    return {};
}

// A child that waits until the test ends it.
class Child {
public:
    Child() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    ~Child() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// A cgroup made for one test and removed after it (its processes must have
// ended first; the destructor of a Child declared after it sees to that).
class TestCgroup {
public:
    TestCgroup(const Hierarchy& h, const string& rel) : dir_(h.dir + rel), rel_(rel) {
        made_ = fs::create_directory(dir_);
    }
    ~TestCgroup() {
        if (made_) rmdir(dir_.c_str());
    }
    bool made() const { return made_; }
    const string& dir() const { return dir_; }
    const string& path() const { return rel_; }
    bool set(const string& file, const string& value) const { return write_text(dir_ + "/" + file, value); }
    bool add(pid_t pid) const { return set("cgroup.procs", std::to_string(pid)); }

private:
    string dir_;
    string rel_;
    bool made_ = false;
};

string unique_name() {
    static int n = 0;
    return "/telvar-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

nlohmann::json query_cgroup(pid_t pid) { return nlohmann::json::parse(telvar_cgroup(pid)); }

TEST(CgroupLive, MemoryLimitOfAChildAndTheTighterParent) {
    if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
    Hierarchy h = find_hierarchy("memory");
    if (!h.version) GTEST_SKIP() << "no memory controller mounted";
    const string max_file = h.version == 2 ? "memory.max" : "memory.limit_in_bytes";
    string name = unique_name();
    TestCgroup outer(h, name);
    ASSERT_TRUE(outer.made()) << outer.dir();
    if (h.version == 2) ASSERT_TRUE(outer.set("cgroup.subtree_control", "+memory"));
    TestCgroup inner(h, name + "/inner");
    ASSERT_TRUE(inner.made());
    ASSERT_TRUE(outer.set(max_file, "67108864"));
    ASSERT_TRUE(inner.set(max_file, "134217728"));
    {
        Child child;
        // v2 keeps processes out of a cgroup whose children have controllers;
        // there the child goes straight into the inner one.
        if (h.version == 1) {
            ASSERT_TRUE(outer.add(child.pid()));
            auto doc = query_cgroup(child.pid());
            EXPECT_EQ(doc["version"], 1);
            EXPECT_EQ(doc["path"], name);
            EXPECT_EQ(doc["memory"]["max"], 67108864);
            EXPECT_EQ(doc["effective"]["memory_bytes"], 67108864);
        }
        ASSERT_TRUE(inner.add(child.pid()));
        auto doc = query_cgroup(child.pid());
        EXPECT_EQ(doc["version"], h.version);
        EXPECT_EQ(doc["path"], name + "/inner");
        EXPECT_EQ(doc["memory"]["max"], 134217728);
        EXPECT_EQ(doc["effective"]["memory_bytes"], 67108864);

        // The listing shows the child's cgroup with the figures of its files.
        uint64_t before = read_number(inner.dir() + (h.version == 2 ? "/memory.current"
                                                                     : "/memory.usage_in_bytes"));
        auto rows = nlohmann::json::parse(telvar_cgroups(0, 3));
        uint64_t after = read_number(inner.dir() + (h.version == 2 ? "/memory.current"
                                                                    : "/memory.usage_in_bytes"));
        bool found = false;
        for (const auto& row : rows) {
            if (row["path"] == name) EXPECT_EQ(row["memory_max"], 67108864);  // its own limit
            if (row["path"] != name + "/inner") continue;
            found = true;
            EXPECT_EQ(row["processes"], 1);
            EXPECT_EQ(row["memory_max"], 134217728);
            uint64_t current = row["memory_current"];
            EXPECT_GE(current, std::min(before, after));
            EXPECT_LE(current, std::max(before, after));
        }
        EXPECT_TRUE(found) << name << "/inner not listed";
    }
    telvar_cleanup();
}

TEST(CgroupLive, CpuQuotaOfAChild) {
    if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
    Hierarchy h = find_hierarchy("cpu");
    if (!h.version) GTEST_SKIP() << "no cpu controller mounted";
    TestCgroup group(h, unique_name());
    ASSERT_TRUE(group.made()) << group.dir();
    if (h.version == 2) {
        ASSERT_TRUE(group.set("cpu.max", "50000 100000"));
    } else {
        ASSERT_TRUE(group.set("cpu.cfs_period_us", "100000"));
        ASSERT_TRUE(group.set("cpu.cfs_quota_us", "50000"));
    }
    Child child;
    ASSERT_TRUE(group.add(child.pid()));
    auto doc = query_cgroup(child.pid());
    EXPECT_EQ(doc["cpu"]["limit_cores"], 0.5);
    EXPECT_EQ(doc["effective"]["cores"], 0.5);
    kill(child.pid(), SIGKILL);
    waitpid(child.pid(), nullptr, 0);
    telvar_cleanup();
}

// The calling process: its path as /proc/self/cgroup names it, its memory
// use between two direct readings, and effective figures no larger than the
// machine's.
TEST(CgroupLive, OwnCgroupAgainstItsFiles) {
    Hierarchy h = find_hierarchy("memory");
    if (!h.version) GTEST_SKIP() << "no memory controller mounted";
    std::ifstream in("/proc/self/cgroup");
    string path;
    for (string line; std::getline(in, line);) {
        size_t a = line.find(':'), b = line.find(':', a + 1);
        string list = "," + line.substr(a + 1, b - a - 1) + ",";
        if ((h.version == 1 && list.find(",memory,") != string::npos) ||
            (h.version == 2 && list == ","))
            path = line.substr(b + 1);
    }
    ASSERT_FALSE(path.empty());
    string dir = h.dir + (path == "/" ? "" : path);
    string file = dir + (h.version == 2 ? "/memory.current" : "/memory.usage_in_bytes");
    if (!fs::exists(file)) GTEST_SKIP() << "the root cgroup has no memory figure here";
    // Other processes of the same cgroup move the figure at any time: the
    // query's reading must fall between two direct ones at least once in a
    // few tries (with a margin for the pages the query itself touches).
    nlohmann::json doc;
    bool between = false;
    for (int attempt = 0; attempt < 5 && !between; ++attempt) {
        uint64_t before = read_number(file);
        doc = query_cgroup(0);
        uint64_t after = read_number(file);
        uint64_t current = doc["memory"]["current"];
        between = current + (1u << 22) >= std::min(before, after) &&
                  current <= std::max(before, after) + (1u << 22);
    }
    EXPECT_TRUE(between) << doc.dump();
    EXPECT_EQ(doc["path"], path);
    double online = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_LE(double(doc["effective"]["cores"]), online);
    EXPECT_GT(double(doc["effective"]["cores"]), 0.0);
    EXPECT_LE(uint64_t(doc["effective"]["memory_bytes"]),
              uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)));
    telvar_cleanup();
}

// Every cgroup directory of the hierarchies the listing reads.
std::set<string> walk_hierarchies() {
    std::set<string> dirs, paths;
    for (const char* c : {"memory", "cpuacct", "pids", "blkio"}) {
        Hierarchy h = find_hierarchy(c, false);
        if (!h.version || !dirs.insert(h.dir).second) continue;
        paths.insert("/");
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(h.dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                paths.insert(it->path().string().substr(h.dir.size()));
    }
    return paths;
}

TEST(CgroupLive, ListingHoldsEveryCgroup) {
    if (!find_hierarchy("memory").version && !find_hierarchy("cpuacct").version &&
        !find_hierarchy("cpu").version)
        GTEST_SKIP() << "no cgroup hierarchy mounted";
    std::set<string> before = walk_hierarchies();
    auto rows = nlohmann::json::parse(telvar_cgroups(0, 3));
    std::set<string> after = walk_hierarchies();
    std::set<string> listed;
    for (const auto& row : rows) listed.insert(row["path"].get<string>());
    EXPECT_EQ(listed.size(), rows.size()) << "a path listed twice";
    for (const string& p : before)
        if (after.count(p)) EXPECT_TRUE(listed.count(p)) << p << " not listed";
    for (const string& p : listed) {
        // Tests running beside this one make and remove cgroups of their own
        // between the two walks.
        bool anothers_scratch = p.find("/telvar-test-") != string::npos &&
                                p.find("/telvar-test-" + std::to_string(getpid()) + "-") == string::npos;
        if (anothers_scratch) continue;
        EXPECT_TRUE(before.count(p) || after.count(p)) << p << " listed but not on the machine";
    }
    telvar_cleanup();
}

// Cgroups made and removed as fast as the kernel allows while the listing
// walks them and a process's own cgroup vanishes under telvar_cgroup: every
// answer is whole, and once the churn stops nothing removed is listed.
TEST(CgroupLive, CgroupsVanishingWhileRead) {
    Hierarchy h = find_hierarchy("memory");
    if (!h.version) h = find_hierarchy("cpu");
    if (!h.version) GTEST_SKIP() << "no cgroup hierarchy mounted";
    TestCgroup stable(h, unique_name());
    ASSERT_TRUE(stable.made()) << stable.dir();
    const string churn = unique_name();
    Child child;
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::thread maker([&] {
        for (long i = 0; !stop.load(); ++i) {
            string dir = h.dir + churn + "-" + std::to_string(i % 8);
            if (mkdir(dir.c_str(), 0755) != 0) continue;
            // The child moves in and out, so its own cgroup file names a
            // cgroup that is gone by the time its files are read.
            write_text(dir + "/cgroup.procs", std::to_string(child.pid()));
            write_text(stable.dir() + "/cgroup.procs", std::to_string(child.pid()));
            rmdir(dir.c_str());
            made++;
        }
    });
    const int rounds = tvtest::process_count(200);
    int whole_lists = 0, whole_objects = 0;
    for (int r = 0; r < rounds; ++r) {
        auto rows = nlohmann::json::parse(telvar_cgroups(0, 3), nullptr, false);
        whole_lists += rows.is_array();
        auto own = nlohmann::json::parse(telvar_cgroup(child.pid()), nullptr, false);
        whole_objects += own.is_object() && own.contains("path");
    }
    stop = true;
    maker.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(whole_lists, rounds);
    EXPECT_EQ(whole_objects, rounds);
    auto rows = nlohmann::json::parse(telvar_cgroups(0, 3));
    bool stable_listed = false;
    for (const auto& row : rows) {
        string path = row["path"].get<string>();
        EXPECT_NE(path.rfind(churn + "-", 0), 0u) << path << " listed after its removal";
        stable_listed |= path == stable.path();
    }
    EXPECT_TRUE(stable_listed);
    EXPECT_EQ(query_cgroup(child.pid())["path"], stable.path());
    telvar_cleanup();
}

}  // namespace
