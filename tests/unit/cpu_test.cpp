// CPU collector: identity from /proc/cpuinfo, frequency, temperature search,
// utilisation from two readings of /proc/stat, and the CPU JSON object.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "collectors/cpu.h"
#include "io/parse.h"
#include "telvar.h"
#include "test_support.h"

using tv::io::trim_whitespace;
using tvtest::FixtureRoot;
using tvtest::OwnedBuf;
using tvtest::SysSeam;
using tvtest::TempTree;

namespace {

// The replacement for sysconf receives just the name it is asked for, so the processor count
// reaches it through this variable. Each test that installs the fake sets the count first; a value
// left by an earlier test would otherwise be reported.
long s_online = 2;
// Names other than the online count get -1, which is also how sysconf reports an error.
long fake_sysconf(int name) { return name == _SC_NPROCESSORS_ONLN ? s_online : -1; }

// The record is large; keep it off the stack.
std::unique_ptr<telvar_cpu_t> collect(int* rc = nullptr) {
    // make_unique zeroes the record, so a field the collector leaves alone reads as 0 or as an
    // empty string in the checks.
    auto cpu = std::make_unique<telvar_cpu_t>();
    int r = telvar_collect_cpu(cpu.get());
    // A caller that passes no rc drops the result, so a failed collection shows only through the
    // record's values.
    if (rc) *rc = r;
    return cpu;
}

std::string render(const telvar_cpu_t& cpu) {
    OwnedBuf buf;
    serialize_cpu(&buf, &cpu);
    return buf.str();
}

// A tree with a fixed processor count and no identity, frequency or
// temperature files, so a rendered record depends on /proc/stat alone.
// Readings a second apart, each over the window since the one before.
struct StatTree {
    TempTree tree;
    SysSeam seam;
    tvtest::FakeClock clock;
    explicit StatTree(long online = 2) {
        // The count is set before any read, since collect() asks for it through the fake. It is
        // shared, so making another StatTree changes it for both.
        s_online = online;
        seam->sysconf = fake_sysconf;
    }
    std::unique_ptr<telvar_cpu_t> read(const std::string& stat, int64_t after_ms = 1000) {
        // The clock moves before the collection, so two readings are a full second apart and the
        // usage covers a real window instead of an empty one.
        clock.advance_ms(after_ms);
        // Each reading replaces the whole file, so a CPU line missing from stat is gone for that
        // reading, as it is when a CPU goes offline.
        tree.write("/proc/stat", stat);
        return collect();
    }
};

}  // namespace

TEST(TrimWhitespace, RemovesOnlyOuterWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Intel  Xeon \n", "Intel  Xeon"},
        {"\t\v\f\r\n", ""},
        {" \n", ""},
        {"", ""},
        {"plain", "plain"},
        {"\x01x\x01", "\x01x\x01"},  // control characters other than white space stay
    };
    for (const Case& c : cases) {
        // The trimming works in place, so each input is copied out of its literal into a writable
        // buffer. A new case has to fit in 64 bytes with its terminating null, because strcpy
        // checks no length.
        char text[64];
        std::strcpy(text, c.in);
        trim_whitespace(text);
        EXPECT_STREQ(text, c.out) << "input: \"" << c.in << "\"";
    }
}

TEST(SerializeCpu, WritesTheDocumentedObject) {
    auto cpu = std::make_unique<telvar_cpu_t>();
    // The quote and the backslash must come out escaped, or the name would end the JSON string
    // early.
    std::strcpy(cpu->name, "Quote \" back \\ cpu");
    cpu->cores = 4;
    cpu->threads = 8;
    // Usage figures are written with two decimals, so 3 becomes 3.00, while frequency and
    // temperature get one.
    cpu->total_usage = 37.5;
    cpu->frequency_mhz = 2400.3;
    cpu->per_core_count = 2;
    cpu->per_core[0] = 12.5;
    cpu->per_core[1] = 3;
    cpu->per_core[2] = 99;  // beyond the count: not rendered
    cpu->temperature_c = 45.3;
    EXPECT_EQ(render(*cpu),
              "{\"name\":\"Quote \\\" back \\\\ cpu\",\"cores\":4,\"threads\":8,"
              "\"total_usage\":37.50,\"frequency_mhz\":2400.3,\"per_core\":[12.50,3.00],"
              "\"temperature_c\":45.3}");
    // With a count of 0 the array is still written, as [], although the slots hold their old
    // values; the other fields do not depend on the count.
    cpu->per_core_count = 0;
    EXPECT_EQ(render(*cpu),
              "{\"name\":\"Quote \\\" back \\\\ cpu\",\"cores\":4,\"threads\":8,"
              "\"total_usage\":37.50,\"frequency_mhz\":2400.3,\"per_core\":[],"
              "\"temperature_c\":45.3}");
}

// A laptop-shaped tree: four logical CPUs with long flags lines, cpufreq,
// a board sensor before the processor sensor. The query right after its own
// initialisation sees the same counters twice, so every usage is 0.00.
TEST(CpuQuery, RendersAFixtureMachine) {
    FixtureRoot root("cpu_laptop");
    EXPECT_STREQ(telvar_cpu(),
                 "{\"name\":\"Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\",\"cores\":2,\"threads\":4,"
                 "\"total_usage\":0.00,\"frequency_mhz\":1896.0,"
                 "\"per_core\":[0.00,0.00,0.00,0.00],\"temperature_c\":48.0}");
    // The query set the library up by itself, so the test has to tear that down, or its state
    // would reach the tests after it.
    telvar_cleanup();
}

TEST(CpuCollect, NullRecordIsRejectedWithoutMessage) {
    // A known message is set first, so the last check can tell an untouched error text from a
    // cleared or replaced one.
    telvar_set_error("before");
    EXPECT_EQ(telvar_collect_cpu(nullptr), -1);
    EXPECT_STREQ(telvar_last_error(), "before");
}

TEST(CpuCollect, MissingProcStatFailsAfterIdentity) {
    TempTree tree;
    // The file has one processor line and no core count, so threads is 1 and cores takes the same
    // value.
    tree.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 1500.0\n");
    tree.write("/sys/class/thermal/thermal_zone0/temp", "40000\n");
    int rc = 0;
    auto cpu = collect(&rc);
    // The failure comes after name, clock and temperature have been filled in. Only the usage
    // figures are missing, so the total stays 0.00 and the per-CPU array is empty.
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/stat");
    EXPECT_EQ(render(*cpu),
              "{\"name\":\"Test CPU\",\"cores\":1,\"threads\":1,\"total_usage\":0.00,"
              "\"frequency_mhz\":1500.0,\"per_core\":[],\"temperature_c\":40.0}");
    // The query renders the record all the same.
    EXPECT_STREQ(telvar_cpu(),
                 "{\"name\":\"Test CPU\",\"cores\":1,\"threads\":1,\"total_usage\":0.00,"
                 "\"frequency_mhz\":1500.0,\"per_core\":[],\"temperature_c\":40.0}");
    telvar_cleanup();
}

// ---- identity and counts -------------------------------------------------

struct IdentityCase {
    const char* label;
    const char* cpuinfo;  // null: no file
    // What the fake sysconf reports. It decides the thread count only when cpuinfo has no
    // processor line, and a value that is no count, such as -1, ends up as 1.
    long online;
    const char* name;
    int cores;
    int threads;
};

// GoogleTest finds this overload through the type's namespace and prints the label for a failing
// case; without it the message would show the raw bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.label; }

class CpuIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(CpuIdentity, ReadsNameAndCounts) {
    const IdentityCase& c = GetParam();
    TempTree tree;
    SysSeam seam;
    s_online = c.online;
    seam->sysconf = fake_sysconf;
    if (c.cpuinfo) tree.write("/proc/cpuinfo", c.cpuinfo);
    // A readable aggregate line lets the collection run to its end; its counters play no part in
    // the fields checked here.
    tree.write("/proc/stat", "cpu  1 2 3 4\n");
    auto cpu = collect();
    EXPECT_STREQ(cpu->name, c.name);
    EXPECT_EQ(cpu->cores, c.cores);
    EXPECT_EQ(cpu->threads, c.threads);
}

// The cases hold plain pointers into these strings, so both must live until the tests have run.
// Temporaries inside the case list would leave the pointers dangling.
const std::string kLongModel = "model name\t: " + std::string(300, 'x') + "\n";
// Of the 300 characters, 127 are kept.
const std::string kLongModelCut = std::string(127, 'x');

// In the first case the outer blanks go but the double space inside stays, the core count is 2 and
// not the later 8, and two processor lines give 2 threads although 6 CPUs are online. A core count
// of 0 is passed over, so the next line's 4 is used. Where no usable core count is found, cores
// equals threads: 3 and 3 for three processor lines, 6 and 6 when the online count stands in.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuIdentity,
    testing::Values(
        IdentityCase{"first_name_and_first_core_count",
                     "processor\t: 0\nmodel name\t:   Xeon  Gold \t\ncpu cores\t: 2\n\n"
                     "processor\t: 1\nmodel name\t: Other\ncpu cores\t: 8\n",
                     6, "Xeon  Gold", 2, 2},
        IdentityCase{"no_model_name", "processor\t: 0\nprocessor\t: 1\n", 6, "Generic CPU", 2, 2},
        IdentityCase{"no_cpu_cores", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n", 6,
                     "Generic CPU", 3, 3},
        IdentityCase{"zero_cores_leaves_next_in_play",
                     "processor\t: 0\ncpu cores\t: 0\nprocessor\t: 1\ncpu cores\t: 4\n", 6,
                     "Generic CPU", 4, 2},
        IdentityCase{"empty_names_leave_next_in_play",
                     "model name\t:\nmodel name\t:   \nmodel name no colon\nmodel name\t: Real\n", 6,
                     "Real", 6, 6},
        IdentityCase{"no_processor_lines", "model name\t: Arm\n", 6, "Arm", 6, 6},
        IdentityCase{"no_file", nullptr, 6, "Generic CPU", 6, 6},
        IdentityCase{"no_file_no_count", nullptr, -1, "Generic CPU", 1, 1},
        IdentityCase{"name_cut", kLongModel.c_str(), 1, kLongModelCut.c_str(), 1, 1}),
    [](const testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.label); });

// ---- frequency -------------------------------------------------------------

struct FrequencyCase {
    const char* label;
    // In kHz, where cpuinfo gives MHz: 2400000 here means 2400.0.
    const char* scaling;  // null: no cpufreq file
    const char* cpuinfo;
    double mhz;
};

void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << c.label; }

class CpuFrequency : public testing::TestWithParam<FrequencyCase> {};

TEST_P(CpuFrequency, PrefersCpufreqThenCpuinfo) {
    const FrequencyCase& c = GetParam();
    TempTree tree;
    if (c.scaling)
        tree.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", c.scaling);
    // Both sources are present in several cases, so the expected value shows which of them was
    // used.
    tree.write("/proc/cpuinfo", c.cpuinfo);
    tree.write("/proc/stat", "cpu  1 2 3 4\n");
    EXPECT_DOUBLE_EQ(collect()->frequency_mhz, c.mhz);
}

// A cpufreq value that is zero, negative or no number sends the search on to cpuinfo. There the
// first "cpu MHz" line with a colon settles the result: an empty value gives 0.0 although the next
// line says 2000, and nan gives 0.0 although 900 follows. A line without a colon does not count as
// the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuFrequency,
    testing::Values(
        FrequencyCase{"khz_to_mhz", "1000\n", "cpu MHz\t\t: 3000.0\n", 1.0},
        FrequencyCase{"cpufreq_wins", "2400000\n", "cpu MHz\t\t: 3000.0\n", 2400.0},
        FrequencyCase{"zero_falls_back", "0\n", "processor\t: 0\ncpu MHz\t\t: 3192.614\n", 3192.614},
        FrequencyCase{"negative_falls_back", "-5\n", "cpu MHz\t\t: 1200.5\n", 1200.5},
        FrequencyCase{"line_without_colon_passed_over", nullptr,
                      "cpu MHz unknown\ncpu MHz\t\t: 1800.25\ncpu MHz\t\t: 900\n", 1800.25},
        FrequencyCase{"first_value_used_even_zero", "garbage\n", "cpu MHz\t\t:\ncpu MHz\t\t: 2000\n",
                      0.0},
        FrequencyCase{"no_source", nullptr, "processor\t: 0\n", 0.0},
        // Not finite: no JSON number could show it.
        FrequencyCase{"nan_counts_as_zero", nullptr, "cpu MHz\t\t: nan\ncpu MHz\t\t: 900\n", 0.0},
        FrequencyCase{"overflow_counts_as_zero", nullptr, "cpu MHz\t\t: 1e999\n", 0.0},
        FrequencyCase{"inf_counts_as_zero", nullptr, "cpu MHz\t\t: -inf\n", 0.0}),
    [](const testing::TestParamInfo<FrequencyCase>& i) { return std::string(i.param.label); });

// ---- temperature -----------------------------------------------------------

struct TempFile {
    const char* path;
    const char* text;
};

struct TemperatureCase {
    const char* label;
    // Only these files exist besides /proc/stat, so a sensor left out of the list is absent from
    // the machine.
    std::vector<TempFile> files;
    // Degrees, while the files hold thousandths of a degree; 0.0 stands for no usable sensor.
    double celsius;
};

void PrintTo(const TemperatureCase& c, std::ostream* os) { *os << c.label; }

class CpuTemperature : public testing::TestWithParam<TemperatureCase> {};

TEST_P(CpuTemperature, SearchesSensorsInOrder) {
    const TemperatureCase& c = GetParam();
    TempTree tree;
    for (const TempFile& f : c.files) tree.write(f.path, f.text);
    tree.write("/proc/stat", "cpu  1 2 3 4\n");
    EXPECT_DOUBLE_EQ(collect()->temperature_c, c.celsius);
}

// Sensors with a known processor name come first: coretemp's temp1 reads 0 and is passed over, so
// its temp2 of 61000 gives 61.0, ahead of the board's 50000. If those give nothing, temp1 of any
// sensor is tried; -1000 is refused and hwmon3 gives 42.0 although there is no hwmon2. Thermal
// zones come last, and there too a gap in the numbers does not end the search: zone 0 reads 0,
// zone 1 is missing and zone 2 gives 38.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuTemperature,
    testing::Values(
        TemperatureCase{"named_sensor_before_lower_numbered_board",
                        {{"/sys/class/hwmon/hwmon0/name", "acpitz\n"},
                         {"/sys/class/hwmon/hwmon0/temp1_input", "50000\n"},
                         {"/sys/class/hwmon/hwmon1/name", "coretemp\n"},
                         {"/sys/class/hwmon/hwmon1/temp1_input", "0\n"},
                         {"/sys/class/hwmon/hwmon1/temp2_input", "61000\n"},
                         {"/sys/class/thermal/thermal_zone0/temp", "30000\n"}},
                        61.0},
        TemperatureCase{"named_sensor_past_the_first_eight",
                        {{"/sys/class/hwmon/hwmon12/name", "soc_thermal\n"},
                         {"/sys/class/hwmon/hwmon12/temp4_input", "47000\n"}},
                        47.0},
        TemperatureCase{"any_sensor_when_named_ones_give_nothing",
                        {{"/sys/class/hwmon/hwmon0/name", "nct6775\n"},
                         {"/sys/class/hwmon/hwmon0/temp1_input", "-1000\n"},
                         {"/sys/class/hwmon/hwmon1/name", "k10temp\n"},
                         {"/sys/class/hwmon/hwmon1/temp1_input", "0\n"},
                         {"/sys/class/hwmon/hwmon3/name", "acpitz\n"},
                         {"/sys/class/hwmon/hwmon3/temp1_input", "42000\n"}},
                        42.0},
        TemperatureCase{"names_are_case_sensitive_and_any_sensor_reads_temp1_only",
                        {{"/sys/class/hwmon/hwmon0/name", "CoreTemp\n"},
                         {"/sys/class/hwmon/hwmon0/temp2_input", "70000\n"},
                         {"/sys/class/thermal/thermal_zone0/temp", "0\n"},
                         {"/sys/class/thermal/thermal_zone2/temp", "38500\n"}},
                        38.5},
        TemperatureCase{"no_source", {{"/sys/class/hwmon/hwmon0/name", "cpu\n"}}, 0.0}),
    [](const testing::TestParamInfo<TemperatureCase>& i) { return std::string(i.param.label); });

// ---- utilisation -----------------------------------------------------------

struct UsageCase {
    const char* label;
    // The list needs at least one entry, because the test renders the record of the last reading
    // and would follow a null pointer without one.
    std::vector<const char*> readings;  // counters of the aggregate and of CPU 0
    const char* usage;                  // both values after the last reading
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class CpuUsage : public testing::TestWithParam<UsageCase> {};

// The first reading only sets the reference, whatever earlier tests left.
TEST_P(CpuUsage, ComparesWithThePreviousReading) {
    const UsageCase& c = GetParam();
    StatTree t(1);
    std::unique_ptr<telvar_cpu_t> cpu;
    // The aggregate and CPU 0 get the same counters, so one expected figure checks both
    // calculations.
    for (const char* counters : c.readings)
        cpu = t.read(std::string("cpu  ") + counters + "\ncpu0 " + counters + "\nintr 0\n");
    // The whole record is compared, so a change to a field that has nothing to do with usage fails
    // these cases too.
    EXPECT_EQ(render(*cpu), std::string("{\"name\":\"Generic CPU\",\"cores\":1,\"threads\":1,"
                                        "\"total_usage\":") +
                                c.usage + ",\"frequency_mhz\":0.0,\"per_core\":[" + c.usage +
                                "],\"temperature_c\":0.0}");
}

// user nice system idle iowait irq softirq steal guest guest_nice
const char* const kA = "100 10 50 800 40 5 5 0 999 999";
// 210 ticks later, 120 of them idle or iowait; guest counters are not added.
const char* const kB = "150 10 80 900 60 10 10 0 5000 5000";

// From kA to kB the total goes from 1010 to 1220 and idle plus iowait from 840 to 960, so 90 of
// 210 ticks are busy: 42.86. After the backwards reading (total 500, idle 400) the next has 700
// and 500, so 100 of 200 gives 50.00. Where idle moves by more than the total, or falls, the
// result is 100.00. A reference whose total is 0 counts as none, hence 0.00 and not 50.00. A line
// of three counters is skipped and leaves the reference at kA.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuUsage,
    testing::Values(UsageCase{"normal_deltas", {kA, kB}, "42.86"},
                    UsageCase{"no_tick_between_readings", {kA, kB, kB}, "0.00"},
                    UsageCase{"counters_going_backwards", {kA, kB, "50 0 50 400 0 0 0 0"}, "0.00"},
                    UsageCase{"backwards_reading_is_the_new_reference",
                              {kA, kB, "50 0 50 400 0 0 0 0", "100 0 100 500 0 0 0 0"},
                              "50.00"},
                    UsageCase{"idle_grows_more_than_total",
                              {"500 0 0 500 0 0 0 0", "100 0 0 1000 0 0 0 0"}, "100.00"},
                    UsageCase{"idle_going_backwards_counts_as_busy",
                              {"100 0 0 900", "1000 0 0 100"}, "100.00"},
                    UsageCase{"zero_reference_gives_no_value", {"0 0 0 0", "10 0 0 10"}, "0.00"},
                    UsageCase{"short_lines_ignored", {kA, "200 0 0", kB}, "42.86"}),
    [](const testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.label); });

TEST(CpuUsage, FirstReadingOnlyCountsCpus) {
    // Eight CPUs are online but only two have lines, so the count of 2 below must come from
    // /proc/stat.
    StatTree t(8);
    auto cpu = t.read(std::string("cpu  ") + kA + "\ncpu0 " + kA + "\ncpu1 " + kA + "\n");
    EXPECT_EQ(cpu->total_usage, 0.0);
    EXPECT_EQ(cpu->per_core_count, 2);
    EXPECT_EQ(cpu->per_core[0], 0.0);
    EXPECT_EQ(cpu->per_core[1], 0.0);
}

// CPU 1 offline, a number past the capacity, a short line, and a CPU line
// after the interrupt counters, where reading stops.
TEST(CpuUsage, PerCpuLinesPlaceValuesByNumber) {
    StatTree t(8);
    // Both readings list the same CPUs and differ only in the counters, so each accepted line has
    // a reference to compare with.
    auto stat = [](const char* c) {
        return std::string("cpu  ") + c + "\ncpu0 " + c + "\ncpu2 " + c + "\ncpu512 " + c +
               "\ncpu3 1 2 3\nintr 12 0 0\ncpu4 " + c + "\n";
    };
    t.read(stat(kA));
    auto cpu = t.read(stat(kB));
    // The count is the highest accepted CPU number plus one: cpu2 gives 3. CPU 1 keeps its place
    // with 0.00, so an index in the array stays a CPU number. The short cpu3 line, cpu512 and the
    // late cpu4 do not raise it.
    EXPECT_EQ(cpu->per_core_count, 3);
    EXPECT_EQ(render(*cpu),
              "{\"name\":\"Generic CPU\",\"cores\":8,\"threads\":8,\"total_usage\":42.86,"
              "\"frequency_mhz\":0.0,\"per_core\":[42.86,0.00,42.86],\"temperature_c\":0.0}");
}

// A CPU that goes offline keeps its counters and is measured against them
// when it comes back.
TEST(CpuUsage, OfflineCpuKeepsItsReference) {
    StatTree t(2);
    t.read(std::string("cpu  ") + kA + "\ncpu0 " + kA + "\ncpu1 " + kA + "\n");
    auto cpu = t.read(std::string("cpu  ") + kA + "\ncpu0 " + kA + "\n");
    // The count follows the lines of the latest reading, so it drops to 1 here although two CPUs
    // are online and CPU 1 has been seen before.
    EXPECT_EQ(cpu->per_core_count, 1);
    cpu = t.read(std::string("cpu  ") + kB + "\ncpu0 " + kB + "\ncpu1 " + kB + "\n");
    EXPECT_EQ(cpu->per_core_count, 2);
    // 90 busy ticks of 210, measured from the kA counters of two readings ago. Had the reference
    // been dropped while the CPU was away, this would be a first reading and give 0.
    EXPECT_NEAR(cpu->per_core[1], 42.857, 0.001);
}

TEST(CpuUsage, WithoutPerCpuLinesCountFollowsThreadsUpToCapacity) {
    {
        // The inner block ends this tree, its fake sysconf and its clock before the second set is
        // made, so the two do not overlap.
        StatTree t(4);
        auto cpu = t.read("cpu  1 2 3 4\nintr 0\n");
        // No per-CPU line was read, so the array gets one zero for each thread.
        EXPECT_EQ(cpu->per_core_count, 4);
        EXPECT_EQ(render(*cpu),
                  "{\"name\":\"Generic CPU\",\"cores\":4,\"threads\":4,\"total_usage\":0.00,"
                  "\"frequency_mhz\":0.0,\"per_core\":[0.00,0.00,0.00,0.00],"
                  "\"temperature_c\":0.0}");
    }
    StatTree t(1000);
    auto cpu = t.read("cpu  1 2 3 4\n");
    EXPECT_EQ(cpu->threads, 1000);
    // Only the array is bound by its capacity; the thread count is still reported as 1000.
    EXPECT_EQ(cpu->per_core_count, TELVAR_MAX_CORES);
}

// ---- identity kept while the online CPUs stay ---------------------------------------------

namespace {

// The two clocks differ, so a test can tell that the first one was used. Each block ends with a
// blank line, so further blocks can be added before or after.
std::string two_cpus(const char* name, const char* mhz0, const char* mhz1) {
    return std::string("processor\t: 0\nmodel name\t: ") + name + "\ncpu MHz\t\t: " + mhz0 +
           "\ncpu cores\t: 2\n\nprocessor\t: 1\nmodel name\t: " + name + "\ncpu MHz\t\t: " + mhz1 +
           "\ncpu cores\t: 2\n\n";
}

}  // namespace

TEST(CpuCollect, IdentityIsKeptWhileTheOnlineCpusStayAndTheClockIsReadEachTime) {
    TempTree tree;
    // The kept identity outlives a single collection, so one left by an earlier test could answer
    // in place of the files written here.
    tv::forget_cpu_identity();
    tree.write("/proc/stat", "cpu  1 0 1 1 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0\n");
    // The text of this list decides whether the kept name and counts still hold, so the test
    // changes it apart from cpuinfo.
    tree.write("/sys/devices/system/cpu/online", "0-1\n");
    tree.write("/proc/cpuinfo", two_cpus("First CPU", "1500.0", "1600.0"));
    auto cpu = collect();
    EXPECT_STREQ(cpu->name, "First CPU");
    EXPECT_EQ(cpu->threads, 2);
    EXPECT_EQ(cpu->frequency_mhz, 1500.0);

    // The same CPUs online: the name and counts stay, the clock is new.
    tree.write("/proc/cpuinfo", two_cpus("Other CPU", "2100.0", "2200.0") +
                                    "processor\t: 2\nmodel name\t: Other CPU\n");
    cpu = collect();
    // The file now has another name and three processor lines, so the old name and the count of 2
    // can only come from the kept identity. The clock of 2100.0 shows that the file was still
    // opened.
    EXPECT_STREQ(cpu->name, "First CPU");
    EXPECT_EQ(cpu->threads, 2);
    EXPECT_EQ(cpu->frequency_mhz, 2100.0);

    // A CPU came online: everything is read again.
    tree.write("/sys/devices/system/cpu/online", "0-2\n");
    // The online list differs from the one the identity was kept with, so the cpuinfo written in
    // the previous step, with its three processor lines, now counts in full.
    cpu = collect();
    EXPECT_STREQ(cpu->name, "Other CPU");
    EXPECT_EQ(cpu->threads, 3);

    // The first clock line past the start of the file is still found.
    tree.write("/proc/cpuinfo", "processor\t: 0\nflags\t\t: " + std::string(1500, 'f') +
                                    "\ncpu MHz\t\t: 999.5\n\n" + two_cpus("Other CPU", "1.0", "2.0"));
    // The flags line pushes the first clock more than 1500 bytes into the file. A search that gave
    // up early would miss it, and one that took a later line would give 1.0 or 2.0.
    EXPECT_EQ(collect()->frequency_mhz, 999.5);

    // Without the online list nothing is kept.
    tree.remove("/sys/devices/system/cpu/online");
    tree.write("/proc/cpuinfo", two_cpus("Third CPU", "800.0", "900.0"));
    // With no list to compare, an unchanged set of CPUs cannot be told from a changed one, so name
    // and threads come from the file again and the count goes from 3 back to 2.
    cpu = collect();
    EXPECT_STREQ(cpu->name, "Third CPU");
    EXPECT_EQ(cpu->threads, 2);
    EXPECT_EQ(cpu->frequency_mhz, 800.0);
    // Leaves no identity behind for tests that run later in the same process.
    tv::forget_cpu_identity();
}
