/*
 * Checks the JSON text of the memory detail against meminfo and vmstat files laid under a
 * substitute root. The tests of swap rates take a first reading, rewrite vmstat and read again
 * with an elapsed time of their choosing. The library keeps the swap counters between calls, so
 * the order of telvar_init(), the rewrites and the reads decides the rates. A figure that cannot
 * be known or held is expected as null.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "collectors/memory.h"
#include "telvar.h"
#include "test_support.h"

namespace {

// vmstat counts swap in pages, so the expected byte figures hold only for a fixed page size. Other
// names go to the real sysconf.
long page_4k(int name) { return name == _SC_PAGESIZE ? 4096 : sysconf(name); }

// Calls the writer directly because telvar_memory_detail() takes no elapsed time; the given
// seconds make the rates exact without waiting.
std::string detail(double elapsed) {
    tvtest::OwnedBuf b;
    tv::write_memory_detail(&b, tv::caller_clock(elapsed));
    return b.str();
}

// On a steady machine the first call after initialisation measures no swap
// traffic; every other figure comes straight from meminfo and vmstat.
TEST(MemoryDetail, ReadsMeminfoAndVmstat) {
    tvtest::FixtureRoot root("memory_swapping");
    tvtest::SysSeam seam;
    seam->sysconf = page_4k;
    // Used is total minus available: 8222121984 - 2469089280 = 5753032704, or 69.97 percent. Swap
    // used is total minus free: 4294963200 - 2684350464 = 1610612736, or 37.50 percent.
    EXPECT_STREQ(telvar_memory_detail(),
                 "{\"total\":8222121984,\"available\":2469089280,\"used\":5753032704,"
                 "\"free\":320004096,\"buffers\":123371520,\"cached\":2325004288,"
                 "\"shared\":359141376,\"slab\":297795584,\"active\":4610965504,"
                 "\"inactive\":2447470592,\"dirty\":2097152,\"writeback\":131072,"
                 "\"committed\":12884901888,\"commit_limit\":8406024192,\"percent\":69.97,"
                 "\"swap_total\":4294963200,\"swap_used\":1610612736,\"swap_free\":2684350464,"
                 "\"swap_percent\":37.50,\"swap_in_bytes_total\":4294967296,"
                 "\"swap_out_bytes_total\":8589934592,\"swap_in_bytes_sec\":0,"
                 "\"swap_out_bytes_sec\":0}");
    telvar_cleanup();
}

TEST(MemoryDetail, SwapRatesArePagesTimesPageSizeOverTheElapsedTime) {
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    seam->sysconf = page_4k;
    tree.write("/proc/meminfo", "MemTotal: 1000 kB\nSwapTotal: 100 kB\nSwapFree: 100 kB\n");
    tree.write("/proc/vmstat", "pswpin 10\npswpout 20\n");
    // Must come before the rewrite below: its 10 and 20 pages are the base the next reading is
    // measured from.
    telvar_init();  // the first reading
    tree.write("/proc/vmstat", "pswpin 15\npswpout 23\n");
    std::string text = detail(2.0);
    // In: 15 * 4096 = 61440 in total, (15 - 10) * 4096 / 2 s = 10240 a second. Out: 23 * 4096 =
    // 94208, and 3 * 4096 / 2 = 6144.
    EXPECT_NE(text.find("\"swap_in_bytes_total\":61440,\"swap_out_bytes_total\":94208,"
                        "\"swap_in_bytes_sec\":10240,\"swap_out_bytes_sec\":6144}"),
              std::string::npos)
        << text;
    // Counters that went back (a reset) give no negative rate.
    tree.write("/proc/vmstat", "pswpin 1\npswpout 23\n");
    text = detail(1.0);
    EXPECT_NE(text.find("\"swap_in_bytes_sec\":0,\"swap_out_bytes_sec\":0}"), std::string::npos)
        << text;
    // Page counts whose bytes no counter holds: no figure rather than a wrapped one.
    tree.write("/proc/vmstat", "pswpin 18446744073709551615\npswpout 4503599627370495\n");
    text = detail(1.0);
    // 2^64 - 1 pages times 4096 overflows, so total and rate are null. 2^52 - 1 pages are 2^64 -
    // 4096 bytes, which fits; less the 23 pages of the last reading, one second gives
    // 18446744073709453312.
    EXPECT_NE(text.find("\"swap_in_bytes_total\":null,"
                        "\"swap_out_bytes_total\":18446744073709547520,\"swap_in_bytes_sec\":null,"
                        "\"swap_out_bytes_sec\":18446744073709453312}"),
              std::string::npos)
        << text;
    telvar_cleanup();
}

// Bytes that fit a counter whose rate over half a second does not: the rate
// is null, not an undefined conversion.
TEST(MemoryDetail, SwapRateBeyondSixtyFourBits) {
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    seam->sysconf = page_4k;
    tree.write("/proc/meminfo", "MemTotal: 1000 kB\n");
    tree.write("/proc/vmstat", "pswpin 0\npswpout 0\n");
    telvar_init();
    tree.write("/proc/vmstat", "pswpin 4503599627370495\npswpout 0\n");
    // The difference from 0 is 2^64 - 4096 bytes; half a second doubles it to 2^65 - 8192, past 64
    // bits, while the total still fits.
    std::string text = detail(0.5);
    EXPECT_NE(text.find("\"swap_in_bytes_total\":18446744073709547520,\"swap_out_bytes_total\":0,"
                        "\"swap_in_bytes_sec\":null,\"swap_out_bytes_sec\":0}"),
              std::string::npos)
        << text;
    telvar_cleanup();
}

struct DetailCase {
    const char* what;
    const char* meminfo;  // null: no file
    const char* vmstat;   // null: no file
    const char* want;
};

class MemoryDetailFiles : public ::testing::TestWithParam<DetailCase> {};

// Writes just the files the row names. Nothing changes between telvar_init() and the read, so a
// rate is 0 where its counter is readable and null where it is not.
TEST_P(MemoryDetailFiles, Apply) {
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    seam->sysconf = page_4k;
    if (GetParam().meminfo) tree.write("/proc/meminfo", GetParam().meminfo);
    if (GetParam().vmstat) tree.write("/proc/vmstat", GetParam().vmstat);
    telvar_init();  // its own readings of the missing files leave messages too
    // Set after telvar_init(), so that a different message below can come only from the detail
    // call.
    telvar_set_error("before");
    EXPECT_STREQ(telvar_memory_detail(), GetParam().want) << GetParam().what;
    // A missing meminfo is reported; a missing vmstat shows as null figures and leaves the message
    // alone.
    EXPECT_STREQ(telvar_last_error(),
                 GetParam().meminfo ? "before" : "Failed to open /proc/meminfo");
    telvar_cleanup();
}

// Second row: available is free + buffers + cached, 100 + 50 + 250 = 400 kB, so used is 600 kB,
// 60.00 percent; a swap total of 0 has no percent. Third: swap free without a total leaves used
// and percent null. Fourth: 300 kB available exceeds the total, so used is 100 - 30 = 70 kB, and
// swap free above its total gives 0 used, not a wrapped number.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryDetailFiles,
    ::testing::Values(
        DetailCase{"no meminfo: every meminfo figure null", nullptr, "pswpin 1\npswpout 2\n",
                   "{\"total\":null,\"available\":null,\"used\":null,\"free\":null,"
                   "\"buffers\":null,\"cached\":null,\"shared\":null,\"slab\":null,"
                   "\"active\":null,\"inactive\":null,\"dirty\":null,\"writeback\":null,"
                   "\"committed\":null,\"commit_limit\":null,\"percent\":null,"
                   "\"swap_total\":null,\"swap_used\":null,\"swap_free\":null,"
                   "\"swap_percent\":null,\"swap_in_bytes_total\":4096,"
                   "\"swap_out_bytes_total\":8192,\"swap_in_bytes_sec\":0,"
                   "\"swap_out_bytes_sec\":0}"},
        DetailCase{"old kernel: available estimated as the memory object does, no swap, "
                   "no vmstat",
                   "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n"
                   "SwapTotal: 0 kB\nSwapFree: 0 kB\n",
                   nullptr,
                   "{\"total\":1024000,\"available\":409600,\"used\":614400,\"free\":102400,"
                   "\"buffers\":51200,\"cached\":256000,\"shared\":null,\"slab\":null,"
                   "\"active\":null,\"inactive\":null,\"dirty\":null,\"writeback\":null,"
                   "\"committed\":null,\"commit_limit\":null,\"percent\":60.00,"
                   "\"swap_total\":0,\"swap_used\":0,\"swap_free\":0,\"swap_percent\":null,"
                   "\"swap_in_bytes_total\":null,\"swap_out_bytes_total\":null,"
                   "\"swap_in_bytes_sec\":null,\"swap_out_bytes_sec\":null}"},
        DetailCase{"keys are whole words, values that are no number are absent",
                   "MemTotal: 1000 kB\nMemAvailable: 900 kB\nActive(anon): 5 kB\n"
                   "Active: x kB\nShmemHugePages: 7 kB\nSwapFree: 10 kB\n",
                   "pswpin_x 4\npswpin abc\npswpout 3\n",
                   "{\"total\":1024000,\"available\":921600,\"used\":102400,\"free\":null,"
                   "\"buffers\":null,\"cached\":null,\"shared\":null,\"slab\":null,"
                   "\"active\":null,\"inactive\":null,\"dirty\":null,\"writeback\":null,"
                   "\"committed\":null,\"commit_limit\":null,\"percent\":10.00,"
                   "\"swap_total\":null,\"swap_used\":null,\"swap_free\":10240,"
                   "\"swap_percent\":null,\"swap_in_bytes_total\":null,"
                   "\"swap_out_bytes_total\":12288,\"swap_in_bytes_sec\":null,"
                   "\"swap_out_bytes_sec\":0}"},
        DetailCase{"available above the total: used is total minus free",
                   "MemTotal: 100 kB\nMemFree: 30 kB\nMemAvailable: 300 kB\n"
                   "SwapTotal: 10 kB\nSwapFree: 20 kB\n",
                   "",
                   "{\"total\":102400,\"available\":307200,\"used\":71680,\"free\":30720,"
                   "\"buffers\":null,\"cached\":null,\"shared\":null,\"slab\":null,"
                   "\"active\":null,\"inactive\":null,\"dirty\":null,\"writeback\":null,"
                   "\"committed\":null,\"commit_limit\":null,\"percent\":70.00,"
                   "\"swap_total\":10240,\"swap_used\":0,\"swap_free\":20480,"
                   "\"swap_percent\":0.00,\"swap_in_bytes_total\":null,"
                   "\"swap_out_bytes_total\":null,\"swap_in_bytes_sec\":null,"
                   "\"swap_out_bytes_sec\":null}"}));

// The detail's used and available are the memory object's, on the same file.
TEST(MemoryDetail, AgreesWithTheMemoryObject) {
    // The page size is not pinned here, as the compared keys come from meminfo's kB figures and
    // not from page counts.
    tvtest::FixtureRoot root("memory_typical");
    nlohmann::ordered_json memory = tvtest::parse_json(telvar_memory());
    nlohmann::ordered_json detail = tvtest::parse_json(telvar_memory_detail());
    for (const char* key : {"total", "used", "available", "swap_total", "swap_used"})
        EXPECT_EQ(memory[key], detail[key]) << key;
    telvar_cleanup();
}

}  // namespace
