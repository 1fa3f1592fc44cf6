/*
 * Checks how /proc/meminfo becomes the six-figure memory record and its JSON. Each rule is tried
 * on a few made-up lines in a temporary tree and compared field by field, while one fixture file
 * covers a complete, ordinary case. Unlike the detailed object, this one has no null: a figure
 * that is missing is 0, and failure shows in the return value and the error slot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "telvar.h"
#include "test_support.h"

namespace {

// The record starts uninitialised on purpose, so collecting has to fill each field itself. EXPECT
// is used because ASSERT returns without a value and does not compile in a function that returns
// one.
telvar_mem_t collect_text(const std::string& meminfo) {
    tvtest::TempTree tree;
    tree.write("/proc/meminfo", meminfo);
    telvar_mem_t m;
    EXPECT_EQ(telvar_collect_mem(&m), 0);
    return m;
}

// The kB of meminfo are units of 1024 bytes.
constexpr uint64_t KiB = 1024;

TEST(Memory, ReadsATypicalFile) {
    tvtest::FixtureRoot root("memory_typical");
    telvar_mem_t m;
    ASSERT_EQ(telvar_collect_mem(&m), 0);
    EXPECT_EQ(m.total, 16318420 * KiB);
    EXPECT_EQ(m.available, 9512344 * KiB);
    EXPECT_EQ(m.used, (16318420 - 9512344) * KiB);
    EXPECT_EQ(m.cached, 7786580 * KiB);  // neither SwapCached nor Buffers added
    EXPECT_EQ(m.swap_total, 2097148 * KiB);
    EXPECT_EQ(m.swap_used, (2097148 - 1835004) * KiB);
    EXPECT_STREQ(telvar_memory(),
                 "{\"total\":16710062080,\"used\":6969421824,\"available\":9740640256,"
                 "\"cached\":7973457920,\"swap_total\":2147479552,\"swap_used\":268435456}");
    telvar_cleanup();
}

struct MemCase {
    const char* what;
    const char* text;
    // Filled by position in the cases: total, used, available, cached, swap_total, swap_used.
    telvar_mem_t want;
};

class MemoryRules : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemoryRules, Apply) {
    telvar_mem_t m = collect_text(GetParam().text);
    const telvar_mem_t& w = GetParam().want;
    EXPECT_EQ(m.total, w.total) << GetParam().what;
    EXPECT_EQ(m.used, w.used) << GetParam().what;
    EXPECT_EQ(m.available, w.available) << GetParam().what;
    EXPECT_EQ(m.cached, w.cached) << GetParam().what;
    EXPECT_EQ(m.swap_total, w.swap_total) << GetParam().what;
    EXPECT_EQ(m.swap_used, w.swap_used) << GetParam().what;
}

// Used is total minus available, but when available exceeds the total it is total minus free, and
// 0 if free is too large as well. So free 60 + buffers 30 + cached 20 = 110 of 100 kB gives 100 -
// 60 = 40. A MemAvailable of 0 is a value, not a gap, and makes all 100 kB used. Line order counts
// for swap: SwapFree 2 ahead of SwapTotal 10 leaves 0, not 8. "MemFree: 2" without a unit still
// counts, so available is 2 + 2 = 4 kB.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryRules,
    ::testing::Values(
        MemCase{"no MemAvailable: free + buffers + cached",
                "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n",
                {100 * KiB, 65 * KiB, 35 * KiB, 20 * KiB, 0, 0}},
        MemCase{"derived available above total: total minus free",
                "MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 30 kB\nCached: 20 kB\n",
                {100 * KiB, 40 * KiB, 110 * KiB, 20 * KiB, 0, 0}},
        MemCase{"MemAvailable 0 counts as present",
                "MemTotal: 100 kB\nMemFree: 60 kB\nMemAvailable: 0 kB\n",
                {100 * KiB, 100 * KiB, 0, 0, 0, 0}},
        MemCase{"MemAvailable and MemFree above total",
                "MemTotal: 100 kB\nMemFree: 200 kB\nMemAvailable: 300 kB\n",
                {100 * KiB, 0, 300 * KiB, 0, 0, 0}},
        MemCase{"MemAvailable above total, MemFree below",
                "MemTotal: 100 kB\nMemFree: 30 kB\nMemAvailable: 300 kB\n",
                {100 * KiB, 70 * KiB, 300 * KiB, 0, 0, 0}},
        MemCase{"SwapFree above SwapTotal leaves 0", "SwapTotal: 10 kB\nSwapFree: 20 kB\n",
                {0, 0, 0, 0, 10 * KiB, 0}},
        MemCase{"SwapFree before SwapTotal leaves 0", "SwapFree: 2 kB\nSwapTotal: 10 kB\n",
                {0, 0, 0, 0, 10 * KiB, 0}},
        MemCase{"later lines win", "MemTotal: 1 kB\nMemTotal: 2 kB\nMemAvailable: 1 kB\n",
                {2 * KiB, 1 * KiB, 1 * KiB, 0, 0, 0}},
        MemCase{"keys are whole words",
                "MemTotalX: 5 kB\nMemTotal: 8 kB\nSwapCached: 3 kB\nCached:2 kB\nMemFree: 2\n",
                {8 * KiB, 4 * KiB, 4 * KiB, 2 * KiB, 0, 0}},
        MemCase{"lines that do not scan are skipped",
                "MemTotal 9 kB\n: 4 kB\nMemTotal: x\nMemTotal: 4 kB\n" "AVeryLongKeyThatGoesOnAndOnForMoreThanSixtyThreeCharactersInTotal: 7\n",
                {4 * KiB, 4 * KiB, 0, 0, 0, 0}}));

TEST(Memory, MissingFileGivesZerosAndTheMessage) {
    tvtest::TempTree tree;  // no /proc/meminfo in it
    telvar_mem_t m;
    // Fills the record with ones so that the zeros below can come from the failing call alone.
    std::memset(&m, 0xff, sizeof m);
    EXPECT_EQ(telvar_collect_mem(&m), -1);
    EXPECT_EQ(m.total, 0u);
    EXPECT_EQ(m.swap_used, 0u);
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/meminfo");
    // The query still answers with a complete object of zeros, so the error slot is what tells a
    // failure from a real reading.
    EXPECT_STREQ(telvar_memory(),
                 "{\"total\":0,\"used\":0,\"available\":0,\"cached\":0,\"swap_total\":0,\"swap_used\":0}");
    telvar_cleanup();
}

TEST(Memory, NullRecordIsRejectedWithoutAMessage) {
    EXPECT_EQ(telvar_collect_mem(nullptr), -1);
    // The slot keeps its text through later successes, so this expects a process in which nothing
    // has failed before.
    EXPECT_STREQ(telvar_last_error(), "");
}

}  // namespace
