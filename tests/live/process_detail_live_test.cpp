// telvar_process on the test's own children, beside psutil and /proc read
// directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live/children.h"
#include "telvar.h"

namespace {

using json = nlohmann::ordered_json;
using livetest::Child;
using std::string;

// What psutil says of a process, as JSON.
const char* const kPsutil = R"(
import json, sys, psutil
p = psutil.Process(int(sys.argv[1]))
with p.oneshot():
    d = {"ppid": p.ppid(), "name": p.name(), "exe": p.exe(), "cwd": p.cwd(),
         "cmdline": p.cmdline(), "status": p.status(), "username": p.username(),
         "uids": list(p.uids()), "gids": list(p.gids()), "terminal": p.terminal(),
         "nice": p.nice(), "num_threads": p.num_threads(), "num_fds": p.num_fds(),
         "create_time": p.create_time(), "cpu_times": list(p.cpu_times())[:4],
         "memory": p.memory_full_info()._asdict(), "io": p.io_counters()._asdict(),
         "ctx": list(p.num_ctx_switches())}
print(json.dumps(d))
)";

json psutil_of(pid_t pid) {
    string cmd = string(TELVAR_PYTHON3) + " -c '" + kPsutil + "' " + std::to_string(pid);
    FILE* f = popen(cmd.c_str(), "r");
    string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    return json::parse(out, nullptr, false);
}

json telvar_of(pid_t pid) { return json::parse(telvar_process(pid), nullptr, false); }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/telvar-cwd-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const string& path() const { return path_; }

private:
    string path_;
};

bool have_psutil() { return !psutil_of(getpid()).is_discarded(); }

// A shell waiting on its input, with arguments holding blanks and empty ones,
// its own working directory, a nice value it set itself, three descriptors it
// opened, and a pseudo terminal as its controlling terminal.
TEST(ProcessDetailLive, ChildBesidePsutilAndProc) {
    if (!have_psutil()) GTEST_SKIP() << "python3 with psutil is not available";
    TempDir cwd;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    string pts = ptsname(master);
    const std::vector<string> argv = {"/bin/sh", "-c", "read x", "arg with  blanks", "", "last one", ""};
    Child child(
        [&] {
            if (setsid() < 0) return false;
            int tty = open(pts.c_str(), O_RDWR);  // a session leader's first terminal becomes its own
            if (tty < 0 || chdir(cwd.path().c_str()) != 0) return false;
            if (setpriority(PRIO_PROCESS, 0, 7) != 0) return false;
            for (int fd : {20, 21, 22})
                if (dup2(tty, fd) != fd) return false;
            return true;
        },
        argv);
    ASSERT_TRUE(child.alive());

    json t = telvar_of(child.pid());
    json p = psutil_of(child.pid());
    ASSERT_FALSE(t.is_discarded());
    ASSERT_FALSE(p.is_discarded());

    EXPECT_EQ(t["pid"], child.pid());
    EXPECT_EQ(t["ppid"], getpid());
    EXPECT_EQ(t["ppid"], p["ppid"]);
    EXPECT_EQ(t["name"], p["name"]);
    EXPECT_EQ(t["exe"], p["exe"]);
    EXPECT_EQ(t["cwd"], cwd.path());
    EXPECT_EQ(t["cwd"], p["cwd"]);
    EXPECT_EQ(t["cmdline"], json(argv));
    EXPECT_EQ(t["cmdline_truncated"], false);
    EXPECT_EQ(t["status"], p["status"]);
    EXPECT_EQ(t["user"], p["username"]);
    EXPECT_EQ(t["nice"], 7);
    EXPECT_EQ(t["nice"], p["nice"]);
    EXPECT_EQ(t["priority"], 27);
    EXPECT_EQ(t["threads"], p["num_threads"]);
    EXPECT_EQ(t["fds"], p["num_fds"]);
    size_t listed = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
        (void)entry;
        ++listed;
    }
    EXPECT_EQ(t["fds"], listed);
    for (int fd : {20, 21, 22})
        EXPECT_TRUE(std::filesystem::is_symlink("/proc/" + std::to_string(child.pid()) + "/fd/" +
                                                std::to_string(fd)));
    EXPECT_EQ("/dev/" + t["terminal"].get<string>(), pts);
    EXPECT_EQ("/dev/" + t["terminal"].get<string>(), p["terminal"].get<string>());
    EXPECT_NEAR(t["start_time"].get<double>(), p["create_time"].get<double>(), 0.006);
    EXPECT_EQ(t["start_ticks"], livetest::stat_start_ticks(child.pid()));
    const char* times[] = {"user", "system", "children_user", "children_system"};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(t["cpu_times"][times[i]].get<double>(), p["cpu_times"][i].get<double>(), 0.006)
            << times[i];
    EXPECT_EQ(t["cpu_percent"], 0.0);  // the first call for this process
    for (const char* key : {"rss", "vms", "shared", "text", "data", "swap"})
        EXPECT_EQ(t["memory"][key], p["memory"][key]) << key;
    // A file page is private while no other process maps it and shared once
    // another one (any new shell on the machine) does, so the private and the
    // proportional sizes may move between the two readings, by at most the
    // file-backed resident pages.
    double file_backed = t["memory"]["shared"].get<double>();
    for (const char* key : {"uss", "pss"})
        EXPECT_NEAR(t["memory"][key].get<double>(), p["memory"][key].get<double>(), file_backed)
            << key;
    EXPECT_EQ(t["io"]["read_bytes_total"], p["io"]["read_bytes"]);
    EXPECT_EQ(t["io"]["write_bytes_total"], p["io"]["write_bytes"]);
    EXPECT_EQ(t["io"]["read_chars_total"], p["io"]["read_chars"]);
    EXPECT_EQ(t["io"]["write_chars_total"], p["io"]["write_chars"]);
    EXPECT_EQ(t["io"]["read_syscalls_total"], p["io"]["read_count"]);
    EXPECT_EQ(t["io"]["write_syscalls_total"], p["io"]["write_count"]);
    EXPECT_EQ(t["context_switches"]["voluntary"], p["ctx"][0]);
    EXPECT_EQ(t["context_switches"]["involuntary"], p["ctx"][1]);
    EXPECT_EQ(t["denied"], json::array());

    // The cgroup is one of the hierarchies the kernel lists for the process.
    string cgroups = livetest::slurp("/proc/" + std::to_string(child.pid()) + "/cgroup");
    EXPECT_NE(cgroups.find(":" + t["cgroup"].get<string>() + "\n"), string::npos) << cgroups;
    close(master);
}

// Owners of a process that set distinct real, effective and saved ids.
TEST(ProcessDetailLive, SetuidChildOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    if (!have_psutil()) GTEST_SKIP() << "python3 with psutil is not available";
    Child child([] { return setresgid(2001, 2002, 2003) == 0 && setresuid(1001, 1002, 1003) == 0; },
                {});
    ASSERT_TRUE(child.alive());
    json t = telvar_of(child.pid());
    json p = psutil_of(child.pid());
    EXPECT_EQ(t["uids"].dump(), "{\"real\":1001,\"effective\":1002,\"saved\":1003}");
    EXPECT_EQ(t["gids"].dump(), "{\"real\":2001,\"effective\":2002,\"saved\":2003}");
    EXPECT_EQ(t["uids"]["real"], p["uids"][0]);
    EXPECT_EQ(t["uids"]["effective"], p["uids"][1]);
    EXPECT_EQ(t["uids"]["saved"], p["uids"][2]);
    EXPECT_EQ(t["gids"]["saved"], p["gids"][2]);
    EXPECT_EQ(t["user"], p["username"]);
}

// Read without privilege, a root process gives what is readable and names
// the keys that were refused.
TEST(ProcessDetailLive, UnprivilegedReaderGetsDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give up privileges";
    Child target([] { return chdir("/") == 0; }, {"/bin/sh", "-c", "read x", "sh"});
    ASSERT_TRUE(target.alive());
    string text = livetest::output_as_nobody([&] { return string(telvar_process(target.pid())); });

    json t = json::parse(text, nullptr, false);
    ASSERT_FALSE(t.is_discarded()) << text;
    EXPECT_EQ(t["denied"].dump(),
              "[\"exe\",\"cwd\",\"fds\",\"memory.swap\",\"memory.uss\",\"memory.pss\",\"io\"]");
    for (const char* key : {"exe", "cwd", "fds"}) EXPECT_TRUE(t[key].is_null()) << key;
    EXPECT_TRUE(t["memory"]["uss"].is_null());
    EXPECT_TRUE(t["io"]["read_bytes_total"].is_null());
    // The world-readable files still give their values.
    EXPECT_EQ(t["cmdline"], json({"/bin/sh", "-c", "read x", "sh"}));
    EXPECT_EQ(t["user"], "root");
    EXPECT_TRUE(t["memory"]["rss"].is_number());
    EXPECT_TRUE(t["context_switches"]["voluntary"].is_number());
}

// Arguments of 300 KiB in all: the first 256 KiB as /proc holds them, and
// the mark that there was more.
TEST(ProcessDetailLive, LongArgumentsAreBoundedAndMarked) {
    const string part(100 * 1024, 'z');
    std::vector<string> argv = {"/bin/sh", "-c", "read x", part, part, part};
    Child child([] { return true; }, argv);
    ASSERT_TRUE(child.alive());
    json t = telvar_of(child.pid());
    string raw = livetest::slurp("/proc/" + std::to_string(child.pid()) + "/cmdline");
    ASSERT_GT(raw.size(), 256u * 1024);
    string joined;
    for (const auto& arg : t["cmdline"]) joined += arg.get<string>() + '\0';
    EXPECT_EQ(joined.substr(0, 256 * 1024), raw.substr(0, 256 * 1024));
    EXPECT_EQ(t["cmdline"].size(), 6u);
    EXPECT_EQ(t["cmdline_truncated"], true);
}

TEST(ProcessDetailLive, EndedChildIsNoSuchProcess) {
    pid_t pid;
    {
        Child child([] { return true; }, {"/bin/true"});
        pid = child.pid();
        child.reap();
    }
    EXPECT_STREQ(telvar_process(pid), "{}");
    EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(pid));
}

}  // namespace
