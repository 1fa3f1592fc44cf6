// Real interfaces that vanish between the listing of /sys/class/net and the
// reading of their counters: veth pairs made and deleted by one `ip -batch`
// in a network namespace of the test's own, with its own sysfs.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "process_count.h"
#include "telvar.h"

namespace {

struct Churn {
    int stage;  // 0: done; otherwise the step that failed
    int err;
    int rounds;
    int whole_lists;   // answers that were JSON arrays of named interfaces
    int saw_veth;      // answers that caught a pair
    int final_count;   // interfaces after the churn: loopback only
    char final_first[32];
};

bool whole_list(const nlohmann::json& rows, bool* veth) {
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        if (!row.is_object() || !row["name"].is_string()) return false;
        if (row["name"].get<std::string>().rfind("tvv", 0) == 0) *veth = true;
    }
    return true;
}

// In the new namespaces: sysfs of this network namespace, an `ip` that adds
// and deletes pairs from its standard input, and the queries meanwhile.
void run_churn(Churn& c) {
    c.stage = 1;
    // Type and source are ignored here; given, so valgrind has strings to check.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        c.err = errno;
        return;
    }
    c.stage = 2;
    FILE* ip = popen("ip -force -batch - >/dev/null 2>&1", "w");
    if (!ip) {
        c.err = errno;
        return;
    }
    c.rounds = tvtest::process_count(100);
    for (int i = 0; i < c.rounds; ++i) {
        // Each pair lives for about two rounds, so queries meet pairs that
        // go while they are read.
        std::fprintf(ip, "link add tvv%da type veth peer name tvv%db\nlink del tvv%da\n", i % 4,
                     i % 4, (i + 2) % 4);
        std::fflush(ip);
        // On a loaded machine `ip` may lag the loop by all its rounds: wait
        // (briefly) until the pair just added is there, so queries meet it.
        char added[64];
        std::snprintf(added, sizeof added, "/sys/class/net/tvv%da", i % 4);
        for (int wait = 0; wait < 50 && access(added, F_OK) != 0; ++wait) usleep(1000);
        bool veth = false;
        c.whole_lists += whole_list(nlohmann::json::parse(telvar_interfaces(), nullptr, false), &veth);
        c.saw_veth += veth;
        // The original query reads the same counters by another way.
        c.whole_lists += nlohmann::json::accept(telvar_network()) ? 0 : -1;
    }
    c.stage = 3;
    if (pclose(ip) == -1) {
        c.err = errno;
        return;
    }
    // Whatever pairs the last lines left are deleted with their peers.
    for (int i = 0; i < 4; ++i) {
        std::string del = "ip link del tvv" + std::to_string(i) + "a 2>/dev/null";
        (void)std::system(del.c_str());
    }
    auto rows = nlohmann::json::parse(telvar_interfaces(), nullptr, false);
    c.final_count = rows.is_array() ? static_cast<int>(rows.size()) : -1;
    if (c.final_count > 0)
        std::snprintf(c.final_first, sizeof c.final_first, "%s",
                      rows[0]["name"].get<std::string>().c_str());
    telvar_cleanup();
    c.stage = 0;
}

TEST(InterfacesLive, PairsVanishingBetweenTheListingAndTheirCounters) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        close(out[0]);
        Churn c{};
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            c.stage = -1;
            c.err = errno;
        } else {
            run_churn(c);
        }
        ssize_t ignored = write(out[1], &c, sizeof c);
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    Churn c{};
    ssize_t got = read(out[0], &c, sizeof c);
    close(out[0]);
    waitpid(runner, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof c));
    if (c.stage < 0) GTEST_SKIP() << "network namespaces are not available: " << strerror(c.err);
    ASSERT_EQ(c.stage, 0) << "stopped at step " << c.stage << ": " << strerror(c.err);
    EXPECT_EQ(c.whole_lists, c.rounds);
    // A scaled-down run (valgrind) makes too few pairs to be sure to catch one.
    if (c.rounds >= 50) EXPECT_GT(c.saw_veth, 0) << "no answer caught a pair: the churn tested nothing";
    EXPECT_EQ(c.final_count, 1);
    EXPECT_STREQ(c.final_first, "lo");
}

}  // namespace
