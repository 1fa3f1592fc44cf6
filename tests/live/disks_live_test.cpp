// The disks query on the real machine agrees with df: used space counts the
// blocks that are not free (so root's reserve is not used), free space is what
// an ordinary user may still write.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "telvar.h"

extern char** environ;

namespace {

struct df_figures {
    bool ok = false;
    uint64_t size = 0, used = 0, avail = 0;
};

// df's figures in bytes for one mount point; the path goes to df as one
// argument, never through a shell.
df_figures run_df(const std::string& mount) {
    df_figures f;
    int fds[2];
    if (pipe(fds) != 0) return f;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"df", "-B1", "--output=size,used,avail", "--", mount.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "df", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return f;
    size_t line = out.find('\n');  // past the heading
    if (line == std::string::npos) return f;
    unsigned long long size, used, avail;
    if (std::sscanf(out.c_str() + line + 1, "%llu %llu %llu", &size, &used, &avail) != 3) return f;
    f = {true, size, used, avail};
    return f;
}

TEST(DisksLive, SpaceAgreesWithDf) {
    nlohmann::json disks = nlohmann::json::parse(telvar_disks());
    ASSERT_FALSE(disks.empty());
    // Other programs write between the two readings.
    const uint64_t slack = 256ull << 20;
    int compared = 0;
    bool root_seen = false;
    for (const auto& d : disks) {
        std::string mount = d["mount"].get<std::string>();
        df_figures df = run_df(mount);
        if (!df.ok) continue;
        ++compared;
        root_seen = root_seen || mount == "/";
        uint64_t used = d["used"].get<uint64_t>(), free = d["free"].get<uint64_t>();
        EXPECT_EQ(d["total"].get<uint64_t>(), df.size) << mount;
        EXPECT_LE(used > df.used ? used - df.used : df.used - used, slack)
            << mount << ": telvar " << used << ", df " << df.used;
        EXPECT_LE(free > df.avail ? free - df.avail : df.avail - free, slack)
            << mount << ": telvar " << free << ", df " << df.avail;
        std::printf("%s: used %llu (df %llu), free %llu (df %llu)\n", mount.c_str(),
                    static_cast<unsigned long long>(used), static_cast<unsigned long long>(df.used),
                    static_cast<unsigned long long>(free),
                    static_cast<unsigned long long>(df.avail));
    }
    EXPECT_GT(compared, 0);
    EXPECT_TRUE(root_seen);
    telvar_cleanup();
}

}  // namespace
