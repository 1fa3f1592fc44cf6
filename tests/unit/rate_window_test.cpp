// The rate window: which reading a new one measures from, on its own and
// through the queries of the library when two readers come close together.
#include <gtest/gtest.h>

#include <string>

#include "core/window.h"
#include "test_support.h"
#include "telvar.h"
#include "unit/process_fakes.h"

namespace {

using tvtest::FakeClock;
using tvtest::SysSeam;
using tvtest::TempTree;

struct Reading {
    int64_t after_ms;  // since the reading before
    uint64_t counter;
    int64_t from;  // the counter measured from; -1: none
    double seconds;
};

// Primed at 0 with counter 0; then readings 1 ms, 0.1 s and 0.3 s apart.
TEST(RateWindow, ReadingsMeasureFromTheLatestOnceItIsAQuarterSecondOldElseFromItsBase) {
    FakeClock clock;
    tv::counter_window<1> w;
    const uint64_t prime[1] = {0};
    EXPECT_EQ(w.step(tv::priming_clock(), prime).counters, nullptr);
    const Reading readings[] = {
        {1, 10, 0, 0.001},    // young, but the first readings measure from the priming one
        {100, 20, 0, 0.101},  // the priming reading stays the latest
        {300, 50, 0, 0.401},  // now a quarter second old: measured from it, then replaced
        {1, 51, 0, 0.402},    // the latest (50) is young: from its base
        {100, 60, 0, 0.502},
        {300, 90, 50, 0.401},  // the latest is 0.401 s old
        {100, 95, 50, 0.501},  // from the base (50), not from 90 a tenth of a second ago
    };
    for (const Reading& r : readings) {
        clock.advance_ms(r.after_ms);
        const uint64_t now[1] = {r.counter};
        tv::window_from from = w.step(tv::rule_clock(), now);
        ASSERT_NE(from.counters, nullptr) << r.counter;
        EXPECT_EQ(static_cast<int64_t>(from.counters[0]), r.from) << r.counter;
        EXPECT_NEAR(from.seconds, r.seconds, 1e-9) << r.counter;
    }
}

TEST(RateWindow, ACallerChoosesTheWindowAndACounterThatWentBackStartsAgain) {
    FakeClock clock;
    tv::counter_window<1> w;
    auto step = [&](const tv::reading_clock& c, uint64_t v) {
        const uint64_t now[1] = {v};
        return w.step(c, now);
    };
    EXPECT_EQ(step(tv::rule_clock(), 100).counters, nullptr);  // nothing to measure from
    clock.advance_ms(1);
    // A direct caller measures from the latest over its own seconds, however young.
    tv::window_from from = step(tv::caller_clock(2.0), 150);
    EXPECT_EQ(from.counters[0], 100u);
    EXPECT_EQ(from.seconds, 2.0);
    // Within its millisecond nothing is kept and nothing measured.
    EXPECT_EQ(step(tv::caller_clock(0.001), 170).counters, nullptr);
    EXPECT_EQ(step(tv::caller_clock(1.0), 170).counters[0], 150u);
    // Below the latest reading within the window: the source was made anew.
    clock.advance_ms(1);
    EXPECT_EQ(step(tv::rule_clock(), 5).counters, nullptr);
    clock.advance_ms(1);
    from = step(tv::rule_clock(), 9);
    EXPECT_EQ(from.counters[0], 5u);
}

// A host that reads the CPU once a second and again 3 ms later: the second
// reading spans a second, not the 3 ms in which a 10 ms tick is 0 % or 100 %.
TEST(RateWindow, TheCpuReadTwiceInQuickSuccessionKeepsASoundWindow) {
    FakeClock clock;
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;
    auto stat = [&](uint64_t busy, uint64_t idle) {
        std::string line = std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0";
        tree.write("/proc/stat", "cpu  " + line + "\ncpu0 " + line + "\nintr 0\n");
    };
    auto usage = [] { return tvtest::parse_json(telvar_cpu())["per_core"][0].dump(); };
    stat(1000, 1000);
    telvar_init();
    clock.advance_ms(1000);
    stat(1050, 1050);
    EXPECT_EQ(usage(), "50.0");
    clock.advance_ms(3);
    stat(1051, 1050);  // one busy tick in 3 ms
    EXPECT_EQ(usage(), "50.5");  // 51 of 101 ticks since the priming reading, not 100
    clock.advance_ms(3);
    stat(1051, 1051);
    EXPECT_EQ(usage(), "50.0");  // 51 of 102, not 0
    clock.advance_ms(300);
    stat(1081, 1052);
    EXPECT_EQ(usage(), "93.94");  // 31 of 33 since the reading a second after priming
    telvar_cleanup();
}

// The snapshot once a second and the list 3 ms later: the list measures a
// busy process from the walk's base, not over 3 ms.
TEST(RateWindow, TheListRightAfterTheSnapshotMeasuresFromTheBase) {
    FakeClock clock;
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;  // 4 CPUs
    seam->getpwuid_r = procfake::getpwuid_r;
    auto at = [&](uint64_t machine, uint64_t ticks) {
        tree.write("/proc/stat", procfake::machine_stat(machine));
        tree.write("/proc/7/stat", procfake::stat_text(7, "burn", 'R', 1, ticks, 0, 1, 5, 10));
    };
    auto share = [] {
        return tvtest::parse_json(telvar_processes(0, 0))[0]["cpu_percent"].dump();
    };
    at(1000, 0);
    telvar_init();
    clock.advance_ms(1000);
    at(1400, 100);
    EXPECT_EQ(tvtest::parse_json(telvar_snapshot())["processes"][0]["cpu_percent"].dump(), "100.0");
    clock.advance_ms(3);
    at(1401, 100);  // no tick of its own in 3 ms
    EXPECT_EQ(share(), "99.75");  // 100 of 401 machine ticks since priming, times 4 CPUs
    clock.advance_ms(300);
    at(1521, 130);
    EXPECT_EQ(share(), "99.17");  // 30 of 121 since the snapshot's reading
    telvar_cleanup();
}

// The load's rates and the swap traffic follow the same rule: read again
// 3 ms after a reading, they measure from its base.
TEST(RateWindow, LoadAndSwapRatesReadInQuickSuccessionMeasureFromTheBase) {
    FakeClock clock;
    TempTree tree;
    SysSeam seam;
    seam->sysconf = procfake::sysconf;  // pages of 4096 bytes
    auto at = [&](uint64_t switches, uint64_t pages_in) {
        tree.write("/proc/stat", "cpu  10 0 0 10 0 0 0 0\nctxt " + std::to_string(switches) + "\n");
        tree.write("/proc/vmstat", "pswpin " + std::to_string(pages_in) + "\npswpout 0\n");
    };
    auto rates = [] {
        auto load = tvtest::parse_json(telvar_load());
        auto memory = tvtest::parse_json(telvar_memory_detail());
        return load["context_switches_sec"].dump() + " " + memory["swap_in_bytes_sec"].dump();
    };
    at(1000, 0);
    telvar_init();
    clock.advance_ms(1000);
    at(3000, 256);
    EXPECT_EQ(rates(), "2000.0 1048576");
    clock.advance_ms(3);
    at(3010, 256);
    // Since the priming reading 1.003 s ago, not 10 switches in 3 ms (3333.33).
    EXPECT_EQ(rates(), "2003.99 1045439");
    telvar_cleanup();
}

// The walk has just measured a busy process; a first look at it in depth
// measures from the walk's readings, not 0.00.
TEST(RateWindow, OneProcessFirstAskedMeasuresFromTheWalk) {
    FakeClock clock;
    TempTree tree;
    SysSeam seam;
    seam->sysconf = [](int name) -> long {
        return name == _SC_CLK_TCK ? 100 : procfake::sysconf(name);
    };
    seam->getpwuid_r = procfake::getpwuid_r;
    tree.write("/proc/stat", procfake::machine_stat(1000));
    tree.write("/proc/9/stat", procfake::stat_text(9, "busy", 'R', 1, 100, 0, 1, 5, 10));
    telvar_init();
    clock.advance_ms(1000);
    tree.write("/proc/stat", procfake::machine_stat(1400));
    tree.write("/proc/9/stat", procfake::stat_text(9, "busy", 'R', 1, 200, 0, 1, 5, 10));
    telvar_processes(0, 0);
    clock.advance_ms(3);
    // 100 ticks of 1/100 s over the 1.003 s since the walk's base reading.
    EXPECT_EQ(tvtest::parse_json(telvar_process(9))["cpu_percent"].dump(), "99.7");
    telvar_cleanup();
}

}  // namespace
