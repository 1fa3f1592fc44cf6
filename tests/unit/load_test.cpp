/*
 * Checks the JSON text that write_load and telvar_load give for a small machine built from files
 * in a temporary tree. The fixture writes the files, sets the clock tick and lets telvar_init take
 * the first reading; a test then changes some of the files, takes another reading and compares the
 * text. Rates and CPU shares are differences between two readings, so that order decides the
 * numbers. Two parameterised suites run the same steps over tables: one varies the cpu line, the
 * other varies the remaining sources.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "collectors/load.h"
#include "telvar.h"
#include "test_support.h"

namespace {

// Fixes the tick at 100 per second, so the expected seconds hold on any host: 1300 ticks of user
// time are 13.00 seconds. Other names still get the host's own answer.
long clock_100(int name) { return name == _SC_CLK_TCK ? 100 : sysconf(name); }

// The three averages, then running/total tasks. The last number, 9876, appears nowhere in the
// expected document.
const char* const kLoadavg = "0.52 1.25 2.50 3/412 9876\n";

// Builds a whole /proc/stat around the parts that the tests vary. cpu_line must bring its own
// newline, while the three counters are bare numbers.
std::string stat_text(const char* cpu_line, const char* ctxt, const char* intr,
                      const char* forks) {
    // The three cpuN lines give cpu_mhz its three entries. Their tick counts stay the same in both
    // readings, so the shares can come only from the summary cpu line.
    return std::string(cpu_line) +
           "cpu0 1 0 1 1 0 0 0 0 0 0\ncpu1 1 0 1 1 0 0 0 0 0 0\ncpu2 1 0 1 1 0 0 0 0 0 0\n"
           "intr " + intr + " 1 2 3\nctxt " + ctxt + "\nbtime 1700000000\nprocesses " + forks +
           "\nprocs_running 3\nprocs_blocked 1\nsoftirq 10 1 2\n";
}

// A machine whose counters move between two readings two seconds apart.
class LoadMachine : public ::testing::Test {
protected:
    // The files and the tick must be in place before telvar_init, because that call already reads
    // them and later rates are measured from what it saw.
    void SetUp() override {
        seam->sysconf = clock_100;
        tree.write("/proc/loadavg", kLoadavg);
        // The baseline for the later differences, in ticks: user, nice, system, idle, iowait, irq,
        // softirq, steal, guest, guest_nice.
        tree.write("/proc/stat", stat_text("cpu  1000 50 300 8000 100 10 20 5 40 2\n", "100000",
                                           "50000", "2000"));
        // In kHz, so 3400000 becomes 3400.0 MHz. Only cpu0 has this file; the other two depend on
        // /proc/cpuinfo.
        tree.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3400000\n");
        // The three processors cover three outcomes: 0 has a value here that its cpufreq file
        // overrides, 1 has only this one (1796.532 becomes 1796.5), and 2 has no MHz line and ends
        // up null.
        tree.write("/proc/cpuinfo",
                   "processor\t: 0\ncpu MHz\t\t: 800.000\n\nprocessor\t: 1\n"
                   "model name\t: Some CPU\ncpu MHz\t\t: 1796.532\n\nprocessor\t: 2\n");
        // Only a "some" line, so the four "full" members of cpu are null. No io file is written at
        // all, which makes the whole io member null.
        tree.write("/proc/pressure/cpu", "some avg10=1.50 avg60=0.75 avg300=0.25 total=123456\n");
        tree.write("/proc/pressure/memory",
                   "some avg10=0.00 avg60=0.10 avg300=0.05 total=999\n"
                   "full avg10=0.00 avg60=0.02 avg300=0.01 total=500\n");
        telvar_init();  // the first reading
    }
    // Runs before the tree and seam members are destroyed, so the cleanup still finds both in
    // place.
    void TearDown() override { telvar_cleanup(); }

    // The second reading, two seconds after the first.
    std::string second(const char* cpu_line, const char* ctxt = "105000",
                       const char* intr = "53000", const char* forks = "2007") {
        // Only /proc/stat is rewritten, so whatever a test did to the other files beforehand shows
        // in this reading.
        tree.write("/proc/stat", stat_text(cpu_line, ctxt, intr, forks));
        tvtest::OwnedBuf b;
        // The clock handed in says two seconds, so no test has to wait: 105000 - 100000 context
        // switches give 2500.00 a second, and 2007 - 2000 forks give 3.50.
        tv::write_load(&b, tv::caller_clock(2.0));
        return b.str();
    }

    tvtest::TempTree tree;
    tvtest::SysSeam seam;
};

TEST_F(LoadMachine, WholeDocument) {
    // The first eight fields grow by 300, 10, 100, 1500, 50, 10, 20 and 10 ticks, 2000 in all, so
    // user is 300/2000 = 15.00. Guest time is left out of that sum, since the kernel already
    // counts it in user: its 100 ticks show as 5.00 on top of the 100.00.
    EXPECT_EQ(second("cpu  1300 60 400 9500 150 20 40 15 140 4\n"),
              "{\"load_1\":0.52,\"load_5\":1.25,\"load_15\":2.50,\"tasks_running\":3,"
              "\"tasks_total\":412,\"procs_blocked\":1,"
              "\"cpu_times_percent\":{\"user\":15.00,\"nice\":0.50,\"system\":5.00,"
              "\"idle\":75.00,\"iowait\":2.50,\"irq\":0.50,\"softirq\":1.00,\"steal\":0.50,"
              "\"guest\":5.00,\"guest_nice\":0.10},"
              "\"cpu_seconds_total\":{\"user\":13.00,\"nice\":0.60,\"system\":4.00,"
              "\"idle\":95.00,\"iowait\":1.50,\"irq\":0.20,\"softirq\":0.40,\"steal\":0.15,"
              "\"guest\":1.40,\"guest_nice\":0.04},"
              "\"context_switches_sec\":2500.00,\"interrupts_sec\":1500.00,\"forks_sec\":3.50,"
              "\"context_switches_total\":105000,\"interrupts_total\":53000,"
              "\"forks_total\":2007,"
              "\"cpu_mhz\":[3400.0,1796.5,null],"
              "\"pressure\":{"
              "\"cpu\":{\"some_avg10\":1.50,\"some_avg60\":0.75,\"some_avg300\":0.25,"
              "\"some_total_us\":123456,\"full_avg10\":null,\"full_avg60\":null,"
              "\"full_avg300\":null,\"full_total_us\":null},"
              "\"memory\":{\"some_avg10\":0.00,\"some_avg60\":0.10,\"some_avg300\":0.05,"
              "\"some_total_us\":999,\"full_avg10\":0.00,\"full_avg60\":0.02,"
              "\"full_avg300\":0.01,\"full_total_us\":500},"
              "\"io\":null}}");
}

// The member's text, from its key to the closing brace of its object.
std::string member(const std::string& doc, const std::string& key) {
    // Finds the first occurrence of the key with its quotes and colon. A missing key gives a plain
    // word, so the comparison fails with readable output instead of substr throwing.
    size_t at = doc.find("\"" + key + "\":");
    if (at == std::string::npos) return "missing";
    // The first closing brace ends the text, so this suits only members whose object holds no
    // further object.
    size_t end = doc.find('}', at);
    return doc.substr(at, end - at + 1);
}

struct ShareCase {
    const char* what;
    const char* cpu_line;  // the second reading; the first is 1000 50 300 8000 100 10 20 5 40 2
    // The whole cpu_times_percent member, so a case also pins the fields it leaves unchanged.
    const char* want;
};

class CpuShares : public LoadMachine, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(CpuShares, Apply) {
    EXPECT_EQ(member(second(GetParam().cpu_line), "cpu_times_percent"), GetParam().want)
        << GetParam().what;
}

// Shares are cut to hundredths and the missing hundredths are handed out by largest remainder,
// earlier fields first on a tie. Three equal parts of 33.33 make 99.99, so user gets the one left
// over; seven of 14.28 make 99.96, so the first four become 14.29. When iowait falls from 100 to
// 90 it adds nothing to the total: 100 user and 300 idle ticks give 25.00 and 75.00. Fields absent
// from the line are null, not zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuShares,
    ::testing::Values(
        ShareCase{"thirds: the hundredth left over goes to the first largest remainder",
                  "cpu  1001 50 301 8001 100 10 20 5 40 2\n",
                  "\"cpu_times_percent\":{\"user\":33.34,\"nice\":0.00,\"system\":33.33,"
                  "\"idle\":33.33,\"iowait\":0.00,\"irq\":0.00,\"softirq\":0.00,\"steal\":0.00,"
                  "\"guest\":0.00,\"guest_nice\":0.00}"},
        ShareCase{"sevenths still add up to 100.00",
                  "cpu  1001 51 301 8001 101 11 21 5 40 2\n",
                  "\"cpu_times_percent\":{\"user\":14.29,\"nice\":14.29,\"system\":14.29,"
                  "\"idle\":14.29,\"iowait\":14.28,\"irq\":14.28,\"softirq\":14.28,"
                  "\"steal\":0.00,\"guest\":0.00,\"guest_nice\":0.00}"},
        ShareCase{"iowait going back counts as none",
                  "cpu  1100 50 300 8300 90 10 20 5 40 2\n",
                  "\"cpu_times_percent\":{\"user\":25.00,\"nice\":0.00,\"system\":0.00,"
                  "\"idle\":75.00,\"iowait\":0.00,\"irq\":0.00,\"softirq\":0.00,\"steal\":0.00,"
                  "\"guest\":0.00,\"guest_nice\":0.00}"},
        ShareCase{"no tick passed: no shares",
                  "cpu  1000 50 300 8000 100 10 20 5 40 2\n",
                  "\"cpu_times_percent\":{\"user\":null,\"nice\":null,\"system\":null,"
                  "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
                  "\"guest\":null,\"guest_nice\":null}"},
        ShareCase{"an old kernel without steal and guest",
                  "cpu  1100 50 300 8100 100 10 20\n",
                  "\"cpu_times_percent\":{\"user\":50.00,\"nice\":0.00,\"system\":0.00,"
                  "\"idle\":50.00,\"iowait\":0.00,\"irq\":0.00,\"softirq\":0.00,\"steal\":null,"
                  "\"guest\":null,\"guest_nice\":null}"},
        ShareCase{"a cpu line that is no counters",
                  "cpu  x\n",
                  "\"cpu_times_percent\":{\"user\":null,\"nice\":null,\"system\":null,"
                  "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
                  "\"guest\":null,\"guest_nice\":null}"}));

TEST_F(LoadMachine, CountersThatWentBackGiveNoNegativeRate) {
    // Context switches and forks fall below the first reading, while interrupts stay equal; all
    // three rates must print as 0.00.
    std::string doc = second("cpu  1000 50 300 8000 100 10 20 5 40 2\n", "99999", "50000", "1");
    EXPECT_NE(doc.find("\"context_switches_sec\":0.00,\"interrupts_sec\":0.00,\"forks_sec\":0.00,"),
              std::string::npos)
        << doc;
}

struct FileCase {
    const char* what;
    const char* path;
    const char* content;  // null: the file is removed
    const char* key;      // the member that changes
    const char* want;
};

class LoadFiles : public LoadMachine, public ::testing::WithParamInterface<FileCase> {};

TEST_P(LoadFiles, Apply) {
    // The change comes after the first reading in SetUp and before the second, so only the second
    // one sees it.
    if (GetParam().content)
        tree.write(GetParam().path, GetParam().content);
    else
        tree.remove(GetParam().path);
    std::string doc = second("cpu  1300 60 400 9500 150 20 40 15 140 4\n");
    std::string key = GetParam().key;
    size_t at = doc.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << doc;
    // Compares just as many characters as the expected text has, starting at the key. A case can
    // thus cover several neighbouring members, as the load averages do, or stop inside a larger
    // object.
    EXPECT_EQ(doc.substr(at, std::string(GetParam().want).size()), GetParam().want)
        << GetParam().what << "\n" << doc;
}

// A bad value costs as little as possible. In /proc/loadavg the fields before the bad one are kept
// and those after it are null. A pressure line lacking some of its fields loses all four of its
// values, but the other line still counts. For cpu0, an unreadable cpufreq value falls back to the
// 800.0 of /proc/cpuinfo, and without /proc/cpuinfo only cpu0 keeps a frequency.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFiles,
    ::testing::Values(
        FileCase{"averages that stop converting", "/proc/loadavg", "1.5 x 2 3/4 5\n", "load_1",
                 "\"load_1\":1.50,\"load_5\":null,\"load_15\":null,\"tasks_running\":null,"
                 "\"tasks_total\":null,"},
        FileCase{"task counts without a slash", "/proc/loadavg", "1 2 3 7 9\n", "load_1",
                 "\"load_1\":1.00,\"load_5\":2.00,\"load_15\":3.00,\"tasks_running\":7,"
                 "\"tasks_total\":null,"},
        FileCase{"no pressure stall information", "/proc/pressure", nullptr, "pressure",
                 "\"pressure\":null}"},
        FileCase{"a pressure line cut short", "/proc/pressure/cpu",
                 "some avg10=1.00 avg60=2.00\nfull avg10=0.10 avg60=0.20 avg300=0.30 total=7\n",
                 "pressure",
                 "\"pressure\":{\"cpu\":{\"some_avg10\":null,\"some_avg60\":null,"
                 "\"some_avg300\":null,\"some_total_us\":null,\"full_avg10\":0.10,"
                 "\"full_avg60\":0.20,\"full_avg300\":0.30,\"full_total_us\":7},"},
        FileCase{"no frequency anywhere", "/proc/cpuinfo", nullptr, "cpu_mhz",
                 "\"cpu_mhz\":[3400.0,null,null],"},
        FileCase{"a cpufreq file that is no number", "/sys/devices/system/cpu/cpu0/cpufreq/"
                 "scaling_cur_freq", "\n", "cpu_mhz", "\"cpu_mhz\":[800.0,1796.5,null],"}));

TEST_F(LoadMachine, MissingSourcesGiveNullsAndAMessage) {
    // The pressure files stay, so the expected text also shows that one lost source does not blank
    // the others. cpu_mhz is an empty array rather than nulls, because the number of CPUs comes
    // from /proc/stat.
    tree.remove("/proc/loadavg");
    tree.remove("/proc/stat");
    tvtest::OwnedBuf b;
    tv::write_load(&b, tv::caller_clock(2.0));
    EXPECT_EQ(b.str(),
              "{\"load_1\":null,\"load_5\":null,\"load_15\":null,\"tasks_running\":null,"
              "\"tasks_total\":null,\"procs_blocked\":null,"
              "\"cpu_times_percent\":{\"user\":null,\"nice\":null,\"system\":null,"
              "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
              "\"guest\":null,\"guest_nice\":null},"
              "\"cpu_seconds_total\":{\"user\":null,\"nice\":null,\"system\":null,"
              "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
              "\"guest\":null,\"guest_nice\":null},"
              "\"context_switches_sec\":null,\"interrupts_sec\":null,\"forks_sec\":null,"
              "\"context_switches_total\":null,\"interrupts_total\":null,\"forks_total\":null,"
              "\"cpu_mhz\":[],\"pressure\":{"
              "\"cpu\":{\"some_avg10\":1.50,\"some_avg60\":0.75,\"some_avg300\":0.25,"
              "\"some_total_us\":123456,\"full_avg10\":null,\"full_avg60\":null,"
              "\"full_avg300\":null,\"full_total_us\":null},"
              "\"memory\":{\"some_avg10\":0.00,\"some_avg60\":0.10,\"some_avg300\":0.05,"
              "\"some_total_us\":999,\"full_avg10\":0.00,\"full_avg60\":0.02,"
              "\"full_avg300\":0.01,\"full_total_us\":500},\"io\":null}}");
    // Both files are gone, and the message left at the end is the one about /proc/stat.
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/stat");
    // The reading after a lost one has nothing to measure against.
    std::string doc = second("cpu  1300 60 400 9500 150 20 40 15 140 4\n");
    // The file is back and its counters are readable, yet the shares and rates stay null for this
    // one reading: the failed reading replaced the baseline instead of leaving the older one in
    // use.
    EXPECT_EQ(member(doc, "cpu_times_percent"),
              "\"cpu_times_percent\":{\"user\":null,\"nice\":null,\"system\":null,"
              "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
              "\"guest\":null,\"guest_nice\":null}");
    EXPECT_NE(doc.find("\"context_switches_sec\":null,"), std::string::npos) << doc;
}

TEST_F(LoadMachine, TheQueryMeasuresFromInitialisation) {
    // Nothing moved since the reading telvar_init took: rates are zero, and
    // no tick passed, so there are no shares yet.
    std::string doc = telvar_load();
    EXPECT_NE(doc.find("\"context_switches_sec\":0.00,\"interrupts_sec\":0.00,\"forks_sec\":0.00,"),
              std::string::npos)
        << doc;
    EXPECT_EQ(member(doc, "cpu_times_percent"),
              "\"cpu_times_percent\":{\"user\":null,\"nice\":null,\"system\":null,"
              "\"idle\":null,\"iowait\":null,\"irq\":null,\"softirq\":null,\"steal\":null,"
              "\"guest\":null,\"guest_nice\":null}");
    // 100 more user ticks and 100 more idle ones since the previous query make 50.00 each. The
    // text searched for below cannot match cpu_seconds_total, where user is 11.00.
    tree.write("/proc/stat", stat_text("cpu  1100 50 300 8100 100 10 20 5 40 2\n", "100000",
                                       "50000", "2000"));
    doc = telvar_load();
    EXPECT_NE(doc.find("\"user\":50.00,"), std::string::npos) << doc;
}

// 700 CPUs guard against a fixed limit on the array. Only cpu0 and cpu1 have a frequency source,
// so the last entry must exist and be null.
TEST_F(LoadMachine, EveryLogicalCpuHasAFrequencyEntry) {
    std::string cpus;
    for (int i = 0; i < 700; ++i) cpus += "cpu" + std::to_string(i) + " 1 0 1 1 0 0 0 0 0 0\n";
    tree.write("/proc/stat", "cpu  1 0 1 1 0 0 0 0 0 0\n" + cpus);
    tvtest::OwnedBuf b;
    tv::write_load(&b, tv::caller_clock(1.0));
    nlohmann::ordered_json doc = tvtest::parse_json(b.str());
    ASSERT_EQ(doc["cpu_mhz"].size(), 700u);
    EXPECT_EQ(doc["cpu_mhz"][0], 3400.0);
    EXPECT_TRUE(doc["cpu_mhz"][699].is_null());
}

// A cpuN line with a number past the kernel's possible CPUs names no CPU:
// the array stops at the possible ones (the line of the fuzzer's input
// "cpu51580808" asked for 51 million entries and file reads).
TEST_F(LoadMachine, CpuLinesPastThePossibleCpusNameNone) {
    // A range from 0 to 2 means three possible CPUs, hence three entries at most.
    tree.write("/sys/devices/system/cpu/possible", "0-2\n");
    // The oversized number stands between two valid ones, so the lines after it must still be
    // handled. The array has a third entry although no cpu2 line exists: it is null, since
    // processor 2 has no MHz line.
    tree.write("/proc/stat",
               "cpu  1 0 1 1 0 0 0 0 0 0\ncpu0 1 0 1 1\ncpu51580808 1 1 1 1\ncpu1 1 0 1 1\n");
    tvtest::OwnedBuf b;
    tv::write_load(&b, tv::caller_clock(1.0));
    nlohmann::ordered_json doc = tvtest::parse_json(b.str());
    EXPECT_EQ(doc["cpu_mhz"].dump(), "[3400.0,1796.5,null]");
    // Without the file: no kernel has more than 8192.
    tree.remove("/sys/devices/system/cpu/possible");
    // 4294967294 is two below 2^32, near the top of a 32-bit number, so a count made from it could
    // wrap; the array must still stop at 8192 entries.
    tree.write("/proc/stat", "cpu  1 0 1 1 0 0 0 0 0 0\ncpu4294967294 1 1 1 1\n");
    tvtest::OwnedBuf c;
    tv::write_load(&c, tv::caller_clock(1.0));
    EXPECT_EQ(tvtest::parse_json(c.str())["cpu_mhz"].size(), 8192u);
}

}  // namespace
