// The CPU query on the real machine: a child that spins for a second must
// show up in the utilisation, and the thread count matches the online CPUs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "telvar.h"

namespace {

// Spins until killed; the alarm ends it should the test die first.
pid_t start_busy_child() {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    return pid;
}

}  // namespace

TEST(CpuLive, BusyChildShowsInUtilisation) {
    pid_t child = start_busy_child();
    ASSERT_GT(child, 0);
    telvar_cpu();  // initialises the library and sets the reference
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string text = telvar_cpu();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    nlohmann::json cpu = nlohmann::json::parse(text);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(cpu["threads"].get<long>(), online);
    EXPECT_GE(cpu["cores"].get<int>(), 1);
    EXPECT_LE(cpu["cores"].get<long>(), online);
    EXPECT_FALSE(cpu["name"].get<std::string>().empty());

    const auto& per_core = cpu["per_core"];
    ASSERT_GE(per_core.size(), 1u);
    ASSERT_LE(per_core.size(), 512u);
    double sum = 0;
    for (const auto& v : per_core) {
        double u = v.get<double>();
        EXPECT_GE(u, 0.0);
        EXPECT_LE(u, 100.0);
        sum += u;
    }
    double total = cpu["total_usage"].get<double>();
    EXPECT_GT(total, 0.0);
    EXPECT_LE(total, 100.0);
    // The child alone keeps at least half a CPU busy over the second, and the
    // aggregate agrees with the mean of the CPUs it is made of.
    EXPECT_GE(sum, 50.0) << text;
    EXPECT_NEAR(total, sum / static_cast<double>(per_core.size()), 10.0) << text;
    telvar_cleanup();
}
