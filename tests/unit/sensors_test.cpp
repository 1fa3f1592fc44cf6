/*
 * Points telvar_sensors() at fake /sys trees and compares the JSON it returns, mostly as whole
 * text, so member order, rounding and nulls are all pinned. A stored fixture covers a realistic
 * machine, while trees written at run time cover no sensors, one odd file at a time, and a large
 * number of monitors. Nearly every test goes through one helper that copies the text and then
 * cleans the library up, so a test starts without state from the one before. The last test
 * replaces the shared allocation hooks instead, and has to put them back before it cleans up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "telvar.h"
#include "test_support.h"

namespace {

// The text is copied into a string before telvar_cleanup() runs, so the result does not depend on
// library storage that the cleanup may release.
std::string sensors() {
    std::string text = telvar_sensors();
    telvar_cleanup();
    return text;
}

// The order is numeric, not alphabetic: thermal_zone1 comes before thermal_zone10, and the zones
// follow all the monitors. A reading that cannot be had is null and its entry stays in the list,
// so a fan at rest (rpm 0) can be told from one without a reading (rpm null).
TEST(Sensors, EveryMonitorInNumberOrderThenTheZonesNoMonitorShows) {
    tvtest::FixtureRoot root("sensors_desktop");
    EXPECT_EQ(sensors(),
              "{\"temperatures\":["
              "{\"chip\":\"acpitz\",\"label\":\"temp1\",\"current_c\":27.8,\"high_c\":null,"
              "\"critical_c\":105.0},"
              "{\"chip\":\"coretemp\",\"label\":\"Package id 0\",\"current_c\":45.0,"
              "\"high_c\":80.0,\"critical_c\":100.0},"
              "{\"chip\":\"coretemp\",\"label\":\"Core 0\",\"current_c\":43.0,\"high_c\":80.0,"
              "\"critical_c\":100.0},"
              "{\"chip\":\"coretemp\",\"label\":\"temp10\",\"current_c\":41.0,\"high_c\":null,"
              "\"critical_c\":null},"
              "{\"chip\":\"nct6775\",\"label\":\"temp1\",\"current_c\":-5.0,\"high_c\":null,"
              "\"critical_c\":null},"
              "{\"chip\":\"hwmon3\",\"label\":\"temp1\",\"current_c\":50.0,\"high_c\":null,"
              "\"critical_c\":null},"
              "{\"chip\":\"pch_skylake\",\"label\":\"temp1\",\"current_c\":52.0,\"high_c\":null,"
              "\"critical_c\":null},"
              "{\"chip\":\"w83627hf\",\"label\":\"temp1\",\"current_c\":38.5,\"high_c\":null,"
              "\"critical_c\":null},"
              "{\"chip\":\"x86_pkg_temp\",\"label\":\"thermal_zone1\",\"current_c\":46.0,"
              "\"high_c\":90.0,\"critical_c\":null},"
              "{\"chip\":\"INT3400 Thermal\",\"label\":\"thermal_zone10\",\"current_c\":null,"
              "\"high_c\":null,\"critical_c\":null}],"
              "\"fans\":["
              "{\"chip\":\"nct6775\",\"label\":\"fan1\",\"rpm\":1200},"
              "{\"chip\":\"nct6775\",\"label\":\"Chassis\",\"rpm\":0},"
              "{\"chip\":\"nct6775\",\"label\":\"fan3\",\"rpm\":null},"
              "{\"chip\":\"w83627hf\",\"label\":\"fan1\",\"rpm\":900}]}");
}

// A thermal directory that holds only a cooling device counts as having no sensors, and so does a
// missing directory. Both give the two empty arrays rather than the "{}" fallback, which stands
// for a failure.
TEST(Sensors, AMachineWithoutSensorsHasEmptyArrays) {
    tvtest::TempTree tree;
    tree.mkdir("/sys/class/thermal/cooling_device0");
    EXPECT_EQ(sensors(), "{\"temperatures\":[],\"fans\":[]}");
    tree.remove("/sys/class/thermal");
    EXPECT_EQ(sensors(), "{\"temperatures\":[],\"fans\":[]}");
}

// path is relative to hwmon0, and want is the whole document, so a case also shows that the odd
// file leaves the other sensor alone.
struct OddFile {
    const char* what;
    const char* path;
    const char* content;
    const char* want;
};

class SensorsOddFiles : public ::testing::TestWithParam<OddFile> {};

// One monitor with one temperature and one fan; each case changes one file.
TEST_P(SensorsOddFiles, Apply) {
    tvtest::TempTree tree;
    tree.write("/sys/class/hwmon/hwmon0/name", "chip\n");
    tree.write("/sys/class/hwmon/hwmon0/temp1_input", "30000\n");
    tree.write("/sys/class/hwmon/hwmon0/fan1_input", "800\n");
    // Written last on purpose: a path such as temp1_input replaces the good file from above, while
    // one such as temp1_label adds a file to the monitor.
    tree.write(std::string("/sys/class/hwmon/hwmon0/") + GetParam().path, GetParam().content);
    EXPECT_EQ(sensors(), GetParam().want) << GetParam().what;
}

// Files hold thousandths of a degree and the output has one decimal, so 85560 is 85.56 and comes
// out as 85.6. A bad value turns only its own member into null: with fan1_input at -1 the rpm is
// null and the temperature stays 30.0. The name temp1_input_x must add no second temperature.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorsOddFiles,
    ::testing::Values(
        OddFile{"input that is no number", "temp1_input", "N/A\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":null,"
                "\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"},
        OddFile{"empty label: the file's name", "temp1_label", "  \n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":30.0,"
                "\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"},
        OddFile{"label with a quote and a byte that is no UTF-8", "temp1_label", "CPU \"A\"\xff\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"CPU \\\"A\\\"\\ufffd\","
                "\"current_c\":30.0,\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"},
        OddFile{"limit that is no number", "temp1_crit", "\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":30.0,"
                "\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"},
        OddFile{"tenths of a degree", "temp1_max", "85560\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":30.0,"
                "\"high_c\":85.6,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"},
        OddFile{"negative fan speed", "fan1_input", "-1\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":30.0,"
                "\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":null}]}"},
        OddFile{"names that only look like inputs", "temp1_input_x", "1\n",
                "{\"temperatures\":[{\"chip\":\"chip\",\"label\":\"temp1\",\"current_c\":30.0,"
                "\"high_c\":null,\"critical_c\":null}],"
                "\"fans\":[{\"chip\":\"chip\",\"label\":\"fan1\",\"rpm\":800}]}"}));

TEST(Sensors, ManyMonitorsAndSensorsAllAppear) {
    tvtest::TempTree tree;
    const int chips = 40, temps = 30;
    // No name file is written, so each chip has to be named after its directory.
    for (int c = 0; c < chips; ++c)
        for (int t = 1; t <= temps; ++t)
            tree.write("/sys/class/hwmon/hwmon" + std::to_string(c) + "/temp" + std::to_string(t) +
                           "_input",
                       std::to_string(c * 1000 + t) + "\n");
    nlohmann::ordered_json doc = tvtest::parse_json(sensors());
    ASSERT_EQ(doc["temperatures"].size(), static_cast<size_t>(chips * temps));
    // The last of the 1200 entries shows the numeric order on both levels. Sorted as text, hwmon9
    // would come after hwmon39 and temp9 after temp30.
    const auto& last = doc["temperatures"][chips * temps - 1];
    EXPECT_EQ(last["chip"], "hwmon39");
    EXPECT_EQ(last["label"], "temp30");
}

// Returning null is how realloc reports failure; the old block stays valid and still belongs to
// the caller.
void* failing_realloc(void*, size_t) { return nullptr; }

// The document is small enough for the buffer's first storage, so only the
// tables need to grow: when they cannot, no list with sensors missing.
TEST(Sensors, TablesThatCannotGrowGiveTheFallbackNotAShortList) {
    tvtest::FixtureRoot root("sensors_desktop");
    // The hooks are shared by the whole process, so a copy is kept to undo the change.
    auto saved = strbuf_alloc_hooks();
    strbuf_alloc_hooks().realloc = failing_realloc;
    std::string text(telvar_sensors());
    // Restored before the cleanup and the check, so that neither the cleanup nor a later test runs
    // with the failing hook.
    strbuf_alloc_hooks() = saved;
    telvar_cleanup();
    EXPECT_EQ(text, "{}");
}

}  // namespace
