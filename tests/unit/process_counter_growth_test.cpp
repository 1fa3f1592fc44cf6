// The table of previous process counters grows while one walk fills it: a
// machine with thousands of processes makes it double more than once, and
// the entry being written must be the one in the table as it is now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "process_fakes.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using tvtest::parse_json;
using tvtest::SysSeam;
using tvtest::TempTree;

// Enough new processes for two doublings of the table (three quarters full
// at 3,072 and again at 6,144 entries).
constexpr int kProcesses = 6500;

void write_machine(const TempTree& tree, uint64_t machine_ticks, uint64_t ticks_each) {
    tree.write("/proc/stat", procfake::machine_stat(machine_ticks));
    tree.write("/proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 500000 kB\n");
    for (int pid = 1; pid <= kProcesses; ++pid)
        tree.write("/proc/" + std::to_string(pid) + "/stat",
                   procfake::stat_text(pid, "worker", 'S', 1, ticks_each, 0, 1, 100, 10));
}

TEST(ProcessCounterGrowth, ThousandsOfNewProcessesAreAllCountedAcrossTwoDoublings) {
    // The doublings need the thousands; the valgrind run, which scales the
    // heavy tests down, leaves this one to the sanitizer run.
    const char* scale = std::getenv("TELVAR_FAULT_SCALE");
    if (scale && std::atoi(scale) < 100) GTEST_SKIP() << "too slow under valgrind";
    SysSeam seam;
    seam->sysconf = procfake::sysconf;  // 4 CPUs
    TempTree tree;
    write_machine(tree, 1000, 5);
    telvar_init();
    ASSERT_EQ(parse_json(telvar_processes(0, 2)).size(), static_cast<size_t>(kProcesses));

    // Each process known from the walk before gets its share of the ticks.
    write_machine(tree, 1000 + 40000, 105);  // 100 of 40,000 ticks on 4 CPUs: 1 %
    auto list = parse_json(telvar_processes(0, 2));
    ASSERT_EQ(list.size(), static_cast<size_t>(kProcesses));
    EXPECT_EQ(list.front().at("pid"), 1);
    EXPECT_EQ(list.back().at("pid"), kProcesses);
    for (const auto& p : list) ASSERT_EQ(p.at("cpu_percent").dump(), "1.0") << p.at("pid");
    telvar_cleanup();
}

}  // namespace
