// Battery collector: choosing the supply, its attribute files and the JSON text.
#include <cstring>
#include <string>
#include <vector>

#include "collectors/battery.h"
#include "telvar.h"
#include "test_support.h"

using tvtest::OwnedBuf;
using tvtest::TempTree;

namespace {

// The expected document when no supply qualifies. Its health of 0 tells it apart from a chosen
// supply whose files say nothing, which also has 0 percent and status none but keeps a health of
// 100, as PresentOtherNumberChosen shows.
const char* const kNone =
    "{\"present\":false,\"percent\":0,\"status\":\"none\",\"time_remaining_min\":0,"
    "\"power_draw_watts\":0.00,\"health_percent\":0}";

// Runs the collector and then the serializer directly, without going through the public query. The
// return value is checked with EXPECT, so a failure is reported and the text is still built and
// compared; the collector has to return 0 even when there is no supply to describe.
std::string collect_json() {
    telvar_battery_t bat;
    // An int the collector left alone would show up as 1515870810 (0x5a5a5a5a), where a zeroed
    // record could pass for a real 0.
    std::memset(&bat, 0x5a, sizeof bat);  // the collector must rebuild every field
    EXPECT_EQ(telvar_collect_battery(&bat), 0);
    OwnedBuf out;
    // OwnedBuf overloads the address operator to give its inner strbuf, so this passes a strbuf
    // pointer and not a pointer to the wrapper.
    serialize_bat(&out, &bat);
    return out.str();
}

// Spells out the expected document in the serializer's key order, since the comparison is on the
// exact text. The watts come in as text, so a case states both decimals itself and no float
// formatting is repeated here. The status is inserted without escaping; one with quotes or
// backslashes needs its text written by hand, as in SerializerEscapesStatus.
std::string json(bool present, int percent, const char* status, int minutes, const char* watts,
                 int health) {
    return std::string("{\"present\":") + (present ? "true" : "false") +
           ",\"percent\":" + std::to_string(percent) + ",\"status\":\"" + status +
           "\",\"time_remaining_min\":" + std::to_string(minutes) +
           ",\"power_draw_watts\":" + watts + ",\"health_percent\":" + std::to_string(health) +
           "}";
}

struct File {
    const char* rel;  // under /sys/class/power_supply
    // Written byte for byte, with the newline up to the case. A file without a number still counts
    // as present: power_now holding just a newline gives 0.00 W, although the 1.5 A at 12 V in the
    // same case would give 18.00 W if the file were absent.
    const char* text;
};

// A supply directory and the exact document it must produce. A file that is not listed does not
// exist for the collector, which is how the cases for missing attributes are made.
struct BatteryCase {
    // Becomes the test's name through the generator at the end of the suite, so it must be unique
    // and hold only letters, digits and underscores.
    const char* label;
    std::vector<File> files;
    std::string json;
};

class BatteryTree : public ::testing::TestWithParam<BatteryCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BatteryCase. Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const BatteryCase& c, std::ostream* os) { *os << c.label; }

// Time left is energy over power in whole minutes, and only while discharging: 1000000 / 7000000 *
// 60 is 8.57 and gives 8. With an energy of -766 read as an unsigned 64-bit number, the quotient
// is about 2.2e15 minutes and is held to 2147483647. Health is the full amount over the design
// amount, also truncated: 45999999 / 50000000 is 91.99 percent and gives 91, while 52000000 would
// be 104 and is capped at 100. A missing design amount gives 100.
TEST_P(BatteryTree, RendersTheChosenSupply) {
    const BatteryCase& c = GetParam();
    TempTree tree;
    // Made explicitly because EmptyClass lists no files, and its directory must exist but be
    // empty; a missing directory is a test of its own below.
    tree.mkdir("/sys/class/power_supply");
    // The charge files step in when the energy files give no amounts. Health is a ratio and needs
    // no voltage, so ChargeFilesWithoutVoltage still gets 4000000 / 5000000, 80 percent, but its
    // time left is 0 because charge cannot be turned into energy. ChargeFullAgainstEnergyDesign
    // mixes the two kinds: 4000000 / 50000000 gives 8.
    for (const File& f : c.files)
        tree.write(std::string("/sys/class/power_supply/") + f.rel, f.text);
    // The whole text is compared, so a case also pins the fields it is not about. In StatusCutTo31
    // the 31 bytes are two blanks and 29 characters of text, which is why the expected status
    // stops at "thi".
    EXPECT_EQ(collect_json(), c.json);
}

// Every case with more than one supply is built so that the result does not
// depend on the directory order, which the collector keeps as the kernel
// gives it.
INSTANTIATE_TEST_SUITE_P(
    Supplies, BatteryTree,
    ::testing::Values(
        BatteryCase{"EmptyClass", {}, kNone},
        BatteryCase{"MainsOnly", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, kNone},
        BatteryCase{"LowerCaseTypeRejected",
                    {{"BAT0/type", "battery\n"}, {"BAT0/capacity", "50\n"}}, kNone},
        BatteryCase{"TypeWithOtherControlCharacterRejected",
                    {{"BAT0/type", "Battery\v\n"}, {"BAT0/capacity", "50\n"}}, kNone},
        BatteryCase{"EmptyTypeRejected", {{"BAT0/type", ""}, {"BAT0/capacity", "50\n"}}, kNone},
        BatteryCase{"NoTypeFileSkipped", {{"BAT0/capacity", "50\n"}}, kNone},
        BatteryCase{"HiddenEntrySkipped",
                    {{".BAT0/type", "Battery\n"}, {".BAT0/capacity", "50\n"}}, kNone},
        BatteryCase{"PresentZeroSkipped",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/present", "0\n"},
                     {"BAT0/capacity", "50\n"}},
                    kNone},
        BatteryCase{"AbsentBat0ThenBat1",
                    {{"AC/type", "Mains\n"},
                     {"BAT0/type", "Battery\n"}, {"BAT0/present", "0\n"},
                     {"BAT0/capacity", "11\n"}, {"BAT0/status", "Full\n"},
                     {"BAT1/type", "Battery\n"}, {"BAT1/present", "1\n"},
                     {"BAT1/capacity", "77\n"}, {"BAT1/status", "Charging\n"}},
                    json(true, 77, "Charging", 0, "0.00", 100)},
        // The newline is trimmed; with no present file the supply is chosen.
        BatteryCase{"TypeWithNewlineAndNoPresentFile",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "50\n"}},
                    json(true, 50, "none", 0, "0.00", 100)},
        BatteryCase{"TypeWithSurroundingBlanks",
                    {{"BAT0/type", " \tBattery\r\n"}, {"BAT0/capacity", "50\n"}},
                    json(true, 50, "none", 0, "0.00", 100)},
        BatteryCase{"Ups",
                    {{"ups/type", "UPS\n"}, {"ups/capacity", "100\n"}, {"ups/status", "Full\n"}},
                    json(true, 100, "Full", 0, "0.00", 100)},
        BatteryCase{"PresentWithoutNumberChosen",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/present", "yes\n"},
                     {"BAT0/capacity", "9\n"}},
                    json(true, 9, "none", 0, "0.00", 100)},
        BatteryCase{"PresentOtherNumberChosen",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/present", "2\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        BatteryCase{"CapacityAbove100", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "105\n"}},
                    json(true, 100, "none", 0, "0.00", 100)},
        BatteryCase{"CapacityNegative", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "-3\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        BatteryCase{"CapacityWithoutNumber",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "full\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        // At most 31 bytes are read, blanks included, and trimmed afterwards.
        BatteryCase{"StatusCutTo31",
                    {{"BAT0/type", "Battery\n"},
                     {"BAT0/status", "  A status text longer than thirty-one characters\n"}},
                    json(true, 0, "A status text longer than thi", 0, "0.00", 100)},
        BatteryCase{"StatusFirstLineOnly",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Not charging\nDischarging\n"}},
                    json(true, 0, "Not charging", 0, "0.00", 100)},
        BatteryCase{"EmptyStatusFileKeepsNone", {{"BAT0/type", "Battery\n"}, {"BAT0/status", ""}},
                    json(true, 0, "none", 0, "0.00", 100)},
        BatteryCase{"PowerNowAndDischarging",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/energy_now", "30000000\n"}},
                    json(true, 0, "Discharging", 120, "15.00", 100)},
        BatteryCase{"DischargingAnyCase",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "discharging\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/energy_now", "30000000\n"}},
                    json(true, 0, "discharging", 120, "15.00", 100)},
        BatteryCase{"MinutesTruncated",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "7000000\n"}, {"BAT0/energy_now", "1000000\n"}},
                    json(true, 0, "Discharging", 8, "7.00", 100)},
        BatteryCase{"CurrentTimesVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/current_now", "1500000\n"},
                     {"BAT0/voltage_now", "12000000\n"}},
                    json(true, 0, "none", 0, "18.00", 100)},
        BatteryCase{"CurrentWithoutVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/current_now", "1500000\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        BatteryCase{"PowerNowZeroWinsOverCurrent",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "0\n"}, {"BAT0/current_now", "1500000\n"},
                     {"BAT0/voltage_now", "12000000\n"}, {"BAT0/energy_now", "30000000\n"}},
                    json(true, 0, "Discharging", 0, "0.00", 100)},
        BatteryCase{"PowerNowWithoutNumberWinsOverCurrent",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/power_now", "\n"},
                     {"BAT0/current_now", "1500000\n"}, {"BAT0/voltage_now", "12000000\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        // A negative energy reads as a huge unsigned value; the minutes are
        // held to the largest the field holds.
        BatteryCase{"HugeEnergyHeldToFieldRange",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "500000\n"}, {"BAT0/energy_now", "-766\n"}},
                    json(true, 0, "Discharging", 2147483647, "0.50", 100)},
        BatteryCase{"ChargingHasNoTimeLeft",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Charging\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/energy_now", "30000000\n"}},
                    json(true, 0, "Charging", 0, "15.00", 100)},
        BatteryCase{"FullHasNoTimeLeft",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Full\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/energy_now", "30000000\n"}},
                    json(true, 0, "Full", 0, "15.00", 100)},
        BatteryCase{"HealthFromEnergy",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/energy_full", "45000000\n"},
                     {"BAT0/energy_full_design", "50000000\n"}},
                    json(true, 0, "none", 0, "0.00", 90)},
        BatteryCase{"HealthTruncated",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/energy_full", "45999999\n"},
                     {"BAT0/energy_full_design", "50000000\n"}},
                    json(true, 0, "none", 0, "0.00", 91)},
        BatteryCase{"HealthCappedAt100",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/energy_full", "52000000\n"},
                     {"BAT0/energy_full_design", "50000000\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        BatteryCase{"HealthWithoutDesign",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/energy_full", "45000000\n"}},
                    json(true, 0, "none", 0, "0.00", 100)},
        // energy_full is non-zero, so the charge files are not read at all.
        BatteryCase{"EnergyNowZeroKeepsEnergyFiles",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "10000000\n"}, {"BAT0/voltage_now", "12000000\n"},
                     {"BAT0/energy_now", "0\n"}, {"BAT0/energy_full", "40000000\n"},
                     {"BAT0/energy_full_design", "50000000\n"},
                     {"BAT0/charge_now", "2000000\n"}, {"BAT0/charge_full", "3000000\n"},
                     {"BAT0/charge_full_design", "6000000\n"}},
                    json(true, 0, "Discharging", 0, "10.00", 80)},
        // Charge in microampere-hours becomes energy with the voltage:
        // 2.5 Ah at 12 V is 30 Wh, which lasts 2 hours at 15 W.
        BatteryCase{"ChargeFilesWithVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/capacity", "62\n"}, {"BAT0/power_now", "15000000\n"},
                     {"BAT0/voltage_now", "12000000\n"}, {"BAT0/charge_now", "2500000\n"},
                     {"BAT0/charge_full", "4000000\n"}, {"BAT0/charge_full_design", "5000000\n"}},
                    json(true, 62, "Discharging", 120, "15.00", 80)},
        // Power from current times voltage, 1.5 A at 12 V: 18 W; 3 Ah at 12 V
        // is 36 Wh, 120 minutes.
        BatteryCase{"ChargeFilesWithCurrentAndVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/current_now", "1500000\n"}, {"BAT0/voltage_now", "12000000\n"},
                     {"BAT0/charge_now", "3000000\n"}, {"BAT0/charge_full", "4000000\n"}},
                    json(true, 0, "Discharging", 120, "18.00", 100)},
        BatteryCase{"ChargeFilesWithoutVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/charge_now", "2500000\n"},
                     {"BAT0/charge_full", "4000000\n"}, {"BAT0/charge_full_design", "5000000\n"}},
                    json(true, 0, "Discharging", 0, "15.00", 80)},
        BatteryCase{"ChargeFilesWithZeroVoltage",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
                     {"BAT0/power_now", "15000000\n"}, {"BAT0/voltage_now", "0\n"},
                     {"BAT0/charge_now", "2500000\n"}, {"BAT0/charge_full", "4000000\n"}},
                    json(true, 0, "Discharging", 0, "15.00", 100)},
        // A design amount from the energy files stays when the charge file
        // for it is missing.
        BatteryCase{"ChargeFullAgainstEnergyDesign",
                    {{"BAT0/type", "Battery\n"}, {"BAT0/energy_full_design", "50000000\n"},
                     {"BAT0/charge_full", "4000000\n"}},
                    json(true, 0, "none", 0, "0.00", 8)}),
    [](const auto& info) { return std::string(info.param.label); });

// A machine without the class directory is not an error: the collector still returns 0, which
// collect_json checks, and the result is the same as for an empty directory.
TEST(Battery, NoPowerSupplyDirectory) {
    TempTree tree;
    EXPECT_EQ(collect_json(), kNone);
}

// Checks the same text twice, from the collector and serializer called directly and from the
// public query, so a difference between the two routes shows. The time left is 25 / 12.5 = 2
// hours, 120 minutes.
TEST(Battery, LaptopFixtureThroughTheQuery) {
    // AC (Mains), BAT0 absent, BAT1 discharging at 12.5 W with 25 Wh left.
    tvtest::FixtureRoot fixture("battery_laptop");
    const char* const want =
        "{\"present\":true,\"percent\":64,\"status\":\"Discharging\",\"time_remaining_min\":120,"
        "\"power_draw_watts\":12.50,\"health_percent\":90}";
    EXPECT_EQ(collect_json(), want);
    // The query returns a char pointer, so EXPECT_EQ against want would compare addresses;
    // EXPECT_STREQ compares the text.
    EXPECT_STREQ(telvar_battery(), want);
    telvar_cleanup();
}

TEST(Battery, NullRecordIsRefused) { EXPECT_EQ(telvar_collect_battery(nullptr), -1); }

// Feeds the serializer a hand-made record, so its own rules show apart from the collector's: the
// status is escaped, a present value of 7 prints as true, and a negative time keeps its sign and
// is not raised to 0.
TEST(Battery, SerializerEscapesStatus) {
    telvar_battery_t bat{};
    bat.present = 7;
    bat.percent = 42;
    std::strcpy(bat.status, "Odd \"state\"\\");
    bat.time_remaining_min = -1;
    // The nearest binary value to 1.005 lies just below it, so two decimals give 1.00, not 1.01.
    bat.power_draw_watts = 1.005;
    bat.health_percent = 99;
    OwnedBuf out;
    serialize_bat(&out, &bat);
    EXPECT_EQ(out.str(),
              "{\"present\":true,\"percent\":42,\"status\":\"Odd \\\"state\\\"\\\\\","
              "\"time_remaining_min\":-1,\"power_draw_watts\":1.00,\"health_percent\":99}");
}

}  // namespace
