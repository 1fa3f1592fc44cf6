// GPU collector: the NVIDIA management library (a fake shared object stands
// in for it), the NVIDIA tool (a fake script), the DRM class files, trim_ws
// and the JSON text.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "fakes/fake_nvml.h"
#include "io/parse.h"
#include "telvar.h"
#include "test_support.h"

using tv::io::trim_ws;
using tvtest::OwnedBuf;
using tvtest::SysSeam;
using tvtest::TempTree;

namespace {

// The record when neither the tool nor a DRM card gives a reading. Finding no GPU is still a
// success: collect_json expects a return value of 0 here too.
const char* const kDefaults =
    "{\"name\":\"unknown\",\"usage_percent\":0.00,\"vram_total\":0,\"vram_used\":0,"
    "\"temperature_c\":0.0,\"driver\":\"unknown\",\"power_watts\":0.0}";

// What the fallback reports for the DRM card that the tool tests put in place.
const char* const kDrmCard0 =
    "{\"name\":\"AMD/Intel DRM (card0)\",\"usage_percent\":12.00,\"vram_total\":0,"
    "\"vram_used\":0,\"temperature_c\":0.0,\"driver\":\"amdgpu/i915\",\"power_watts\":0.0}";

// Collects one record and renders it, so the tests compare the collector and the serializer
// together.
std::string collect_json() {
    telvar_gpu_t gpu;
    std::memset(&gpu, 0x5a, sizeof gpu);  // the collector must rebuild every field
    EXPECT_EQ(telvar_collect_gpu(&gpu), 0);
    OwnedBuf out;
    serialize_gpu(&out, &gpu);
    return out.str();
}

// No management library, whatever is installed on the machine running the
// tests (and none left loaded by an earlier test).
void no_library(SysSeam& seam) {
    gpu_release();
    seam->gpu_library = "/nonexistent/telvar-test/libnvidia-ml.so.1";
}

// Neither library nor tool anywhere.
void no_tool(SysSeam& seam) {
    no_library(seam);
    seam->gpu_tool_paths[0] = "/nonexistent/telvar-test/nvidia-smi";
    seam->gpu_tool_paths[1] = nullptr;
}

// True when the test process has no child at all, running or zombie.
bool no_children() {
    // With WNOHANG, waitpid returns 0 for a running child and a pid for a zombie. Only a process
    // without children gets -1 with ECHILD, so a tool that was left running or unreaped makes this
    // false.
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A fake tool: refuses to print unless it was started with exactly the
// documented arguments and with its error output on /dev/null.
std::string tool_script(const std::string& body) {
    // Each failed check exits before anything is printed, so a wrong call shows up as the DRM
    // fallback instead of the expected reading. The noise line would be taken for the first line
    // of output if the error output were joined to the pipe.
    return "#!/bin/sh\n"
           "[ \"$#\" -eq 2 ] || exit 3\n"
           "[ \"$1\" = \"--query-gpu=name,utilization.gpu,memory.total,memory.used,"
           "temperature.gpu,driver_version,power.draw\" ] || exit 3\n"
           "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 3\n"
           "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 4\n"
           "echo 'noise on stderr' >&2\n" +
           body;
}

// Prints exactly the given text (no newline added).
std::string prints(const std::string& text) {
    // The quoted delimiter keeps the shell from expanding anything in the text. The here-document
    // ends its last line with a line feed, so the collector sees a complete line even if the
    // script hangs afterwards.
    return "cat <<'TELVAR_END'\n" + text + "\nTELVAR_END\n";
}

// Writes an executable script at rel inside the tree; returns its real path.
std::string install_tool(const TempTree& tree, const std::string& rel, const std::string& text) {
    // The file needs its execute bits set separately, because the collector passes over a path
    // that is not executable. The seam takes a plain pointer, so callers keep the returned string
    // alive while it is in use.
    tree.write(rel, text);
    std::string path = tree.path() + rel;
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

// A tree with one DRM card, so that a fallback to DRM is visible.
void write_drm_card0(const TempTree& tree) {
    // The value 12 differs from every usage the fake tools print, so it marks a reading that came
    // from DRM.
    tree.write("/sys/class/drm/card0/device/gpu_busy_percent", "12\n");
}

// The members are plain pointers that are read only when the tests run. Script bodies put together
// at run time therefore live in strings at namespace scope.
struct ToolCase {
    const char* label;
    const char* body;  // script body after the argument checks
    const char* json;
};

// Makes a failing case show its label instead of the raw bytes of the structure.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class GpuToolLine : public ::testing::TestWithParam<ToolCase> {};

TEST_P(GpuToolLine, RendersWhatTheToolPrinted) {
    const ToolCase& c = GetParam();
    TempTree tree;
    write_drm_card0(tree);
    SysSeam seam;
    no_library(seam);
    std::string path = install_tool(tree, "/tool/nvidia-smi", tool_script(c.body));
    seam->gpu_tool_paths[0] = path.c_str();
    seam->gpu_tool_paths[1] = nullptr;

    EXPECT_EQ(collect_json(), c.json);
    EXPECT_TRUE(no_children());
}

// Blanks around a field are trimmed. Memory is given in MiB and reported in bytes: 10240 * 1048576
// = 10737418240.
const std::string kAllSeven = prints(" Tesla T4 , 35, 10240, 2048, 61, 535.104.05 , 120.50");
// Text where a number is expected counts as zero and leaves the other fields as they were.
const std::string kNotAvailable = prints("Tesla T4, 35, 10240, 2048, 61, 535.104.05, [N/A]");
const std::string kOnlyName = prints("Quadro P400");
const std::string kNotFinite = prints("Tesla T4, nan, 10240, 2048, inf, 535.104.05, -infinity");
// The empty field before the first comma is skipped, so the name is still the first text found.
const std::string kLeadingComma = prints(",RTX A2000,7,6144,512,40,550.54,21.3");
// The double comma counts as one, so 7 becomes the usage and 6144 the total memory, 6442450944
// bytes. The fields that are then absent keep their defaults.
const std::string kEmptyField = prints("RTX A2000,,7,6144");
const std::string kTwoAdapters = prints("GPU Zero,1,1024,0,30,550,10\nGPU One,2,2048,0,31,550,20");
// The first field holds only blanks and trims to nothing. A line without a name is no reading, so
// DRM is asked instead.
const std::string kNameOnlyBlanks = prints(" \t, ,\r");
const std::string kOnlyCommas = prints(",,,,");
// With exec, sleep takes over the shell's process, so killing the tool's pid ends the sleep as
// well and leaves no grandchild holding the pipe open.
const std::string kLineThenHang = prints("Hung After Line,5,1,1,50,1.0,2.5") + "exec sleep 1000\n";

const char* const kT4 =
    "{\"name\":\"Tesla T4\",\"usage_percent\":35.00,\"vram_total\":10737418240,"
    "\"vram_used\":2147483648,\"temperature_c\":61.0,\"driver\":\"535.104.05\","
    "\"power_watts\":120.5}";

// The labels become part of the test names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, GpuToolLine,
    ::testing::Values(
        ToolCase{"AllSevenFields", kAllSeven.c_str(), kT4},
        ToolCase{"PowerNotAvailable", kNotAvailable.c_str(),
                 "{\"name\":\"Tesla T4\",\"usage_percent\":35.00,\"vram_total\":10737418240,"
                 "\"vram_used\":2147483648,\"temperature_c\":61.0,\"driver\":\"535.104.05\","
                 "\"power_watts\":0.0}"},
        ToolCase{"NotFiniteNumbersCountAsZero", kNotFinite.c_str(),
                 "{\"name\":\"Tesla T4\",\"usage_percent\":0.00,\"vram_total\":10737418240,"
                 "\"vram_used\":2147483648,\"temperature_c\":0.0,\"driver\":\"535.104.05\","
                 "\"power_watts\":0.0}"},
        ToolCase{"OnlyName", kOnlyName.c_str(),
                 "{\"name\":\"Quadro P400\",\"usage_percent\":0.00,\"vram_total\":0,"
                 "\"vram_used\":0,\"temperature_c\":0.0,\"driver\":\"unknown\","
                 "\"power_watts\":0.0}"},
        ToolCase{"LeadingComma", kLeadingComma.c_str(),
                 "{\"name\":\"RTX A2000\",\"usage_percent\":7.00,\"vram_total\":6442450944,"
                 "\"vram_used\":536870912,\"temperature_c\":40.0,\"driver\":\"550.54\","
                 "\"power_watts\":21.3}"},
        // Runs of commas are one separator, so later fields move up.
        ToolCase{"EmptyFieldShiftsTheRest", kEmptyField.c_str(),
                 "{\"name\":\"RTX A2000\",\"usage_percent\":7.00,\"vram_total\":6442450944,"
                 "\"vram_used\":0,\"temperature_c\":0.0,\"driver\":\"unknown\","
                 "\"power_watts\":0.0}"},
        ToolCase{"FirstAdapterOnly", kTwoAdapters.c_str(),
                 "{\"name\":\"GPU Zero\",\"usage_percent\":1.00,\"vram_total\":1073741824,"
                 "\"vram_used\":0,\"temperature_c\":30.0,\"driver\":\"550\","
                 "\"power_watts\":10.0}"},
        ToolCase{"BlankNameFallsBackToDrm", kNameOnlyBlanks.c_str(), kDrmCard0},
        ToolCase{"OnlyCommasFallsBackToDrm", kOnlyCommas.c_str(), kDrmCard0},
        ToolCase{"ExitsWithoutOutput", "exit 0\n", kDrmCard0},
        ToolCase{"FailsWithoutOutput", "exit 1\n", kDrmCard0},
        // The line is used; the tool still running afterwards is killed and reaped.
        ToolCase{"LineThenHang", kLineThenHang.c_str(),
                 "{\"name\":\"Hung After Line\",\"usage_percent\":5.00,\"vram_total\":1048576,"
                 "\"vram_used\":1048576,\"temperature_c\":50.0,\"driver\":\"1.0\","
                 "\"power_watts\":2.5}"},
        // A tool that never completes its line is killed at the deadline (a
        // collector without one would block here until the test times out).
        ToolCase{"HangsSilently", "exec sleep 1000\n", kDrmCard0},
        ToolCase{"HangsMidLine", "printf 'Half a name'\nexec sleep 1000\n", kDrmCard0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GpuTool, RunsTheCheckedFileDirectlyWithNoHostDescriptors) {
    TempTree tree;
    write_drm_card0(tree);
    // A decoy earlier in PATH: a shell looking the name up would run it.
    install_tool(tree, "/decoy/nvidia-smi", "#!/bin/sh\necho 'Decoy,1,1,1,1,decoy,1'\n");
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ASSERT_EQ(::setenv("PATH", (tree.path() + "/decoy:" + old_path).c_str(), 1), 0);

    // A descriptor of the host without close-on-exec must not reach the tool.
    int opened = ::open("/dev/null", O_RDONLY);
    int leak = ::fcntl(opened, F_DUPFD, 5);
    ::close(opened);
    ASSERT_GE(leak, 5);
    ASSERT_LT(leak, 10);  // shells keep their script on 10 and above
    std::string body = "[ -e /proc/$$/fd/" + std::to_string(leak) + " ] && exit 5\n" +
                       prints("Tesla T4,35,10240,2048,61,535.104.05,120.50");
    SysSeam seam;
    no_library(seam);
    std::string missing = tree.path() + "/none/nvidia-smi";
    std::string plain = tree.path() + "/plain/nvidia-smi";  // present, not executable
    tree.write("/plain/nvidia-smi", "#!/bin/sh\necho 'Plain,1,1,1,1,plain,1'\n");
    std::string real = install_tool(tree, "/tool/nvidia-smi", tool_script(body));

    for (const std::string* first : {&missing, &plain}) {
        SCOPED_TRACE(*first);
        seam->gpu_tool_paths[0] = first->c_str();
        seam->gpu_tool_paths[1] = real.c_str();
        EXPECT_EQ(collect_json(), kT4);
        EXPECT_TRUE(no_children());
    }
    ::close(leak);
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST(GpuTool, NoExecutableAtEitherPathUsesDrm) {
    TempTree tree;
    write_drm_card0(tree);
    tree.write("/plain/nvidia-smi", "#!/bin/sh\necho 'Plain,1,1,1,1,plain,1'\n");
    std::string plain = tree.path() + "/plain/nvidia-smi";
    SysSeam seam;
    no_library(seam);
    seam->gpu_tool_paths[0] = plain.c_str();
    seam->gpu_tool_paths[1] = "/nonexistent/telvar-test/nvidia-smi";
    EXPECT_EQ(collect_json(), kDrmCard0);
}

// The management library's loader, counted, handing every library it opens
// the figures of the running test.
fake_nvml* s_figures;
int s_opens;  // attempts
int s_loads;  // attempts that found a library
int s_closes;

void* counting_dlopen(const char* file, int flags) {
    ++s_opens;
    void* handle = ::dlopen(file, flags);
    if (handle) ++s_loads;
    if (handle)
        if (auto attach = reinterpret_cast<void (*)(fake_nvml*)>(::dlsym(handle, "fake_nvml_attach")))
            attach(s_figures);
    return handle;
}

int counting_dlclose(void* handle) {
    ++s_closes;
    return ::dlclose(handle);
}

bool still_loaded(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// The figures of kT4 as the library gives them: bytes (a part MiB over, which
// the tool's whole MiB leave out), milliwatts, a name with the blanks the
// tool's line also had.
fake_nvml t4_figures() {
    fake_nvml f{};
    f.device_count = 2;
    std::strcpy(f.name, " Tesla T4 ");
    f.utilization = 35;
    f.memory_total = 10240ull * 1048576 + 524287;
    f.memory_used = 2048ull * 1048576 + 1;
    f.temperature = 61;
    f.power_milliwatts = 120500;
    std::strcpy(f.driver, "535.104.05");
    return f;
}

// A machine with the library, the tool and a DRM card: which of the three
// answered shows in the document. The tool leaves a mark when it runs.
class GpuLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        gpu_release();
        s_figures = &figures;
        s_opens = s_loads = s_closes = 0;
        write_drm_card0(tree);
        marker = tree.path() + "/tool-ran";
        tool = install_tool(tree, "/tool/nvidia-smi",
                            tool_script("touch '" + marker + "'\n" +
                                        prints("Tool Card,9,1024,512,40,470.1,5.5")));
        seam->gpu_tool_paths[0] = tool.c_str();
        seam->gpu_tool_paths[1] = nullptr;
        seam->gpu_library = TELVAR_FAKE_NVML;
        seam->dlopen = counting_dlopen;
        seam->dlclose = counting_dlclose;
    }
    void TearDown() override {
        gpu_release();
        s_figures = nullptr;
    }
    bool tool_ran() const { return ::access(marker.c_str(), F_OK) == 0; }

    fake_nvml figures = t4_figures();
    TempTree tree;
    SysSeam seam;
    std::string marker;
    std::string tool;
};

const char* const kToolCard =
    "{\"name\":\"Tool Card\",\"usage_percent\":9.00,\"vram_total\":1073741824,"
    "\"vram_used\":536870912,\"temperature_c\":40.0,\"driver\":\"470.1\","
    "\"power_watts\":5.5}";

TEST_F(GpuLibrary, GivesTheToolsDocumentWithoutRunningIt) {
    EXPECT_EQ(collect_json(), kT4);

    // Each reading asks the library anew; it is loaded and initialised once.
    figures.utilization = 100;
    figures.memory_used = 0;
    figures.temperature = 0;
    figures.power_result = 3;  // not supported
    std::strcpy(figures.driver, "");
    EXPECT_EQ(collect_json(),
              "{\"name\":\"Tesla T4\",\"usage_percent\":100.00,\"vram_total\":10737418240,"
              "\"vram_used\":0,\"temperature_c\":0.0,\"driver\":\"unknown\","
              "\"power_watts\":0.0}");
    EXPECT_EQ(figures.readings, 2);
    EXPECT_EQ(figures.init_calls, 1);
    EXPECT_EQ(s_opens, 1);
    EXPECT_EQ(s_closes, 0);
    EXPECT_FALSE(tool_ran());
    EXPECT_TRUE(no_children());
}

struct FallbackCase {
    const char* label;
    const char* library;
    void (*change)(fake_nvml&);
    const char* json;
    bool stays_loaded;  // the library works; only this reading failed
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

class GpuLibraryFallback : public GpuLibrary,
                           public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(GpuLibraryFallback, UsesTheToolOrDrm) {
    const FallbackCase& c = GetParam();
    seam->gpu_library = c.library;
    if (c.change) c.change(figures);
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        EXPECT_EQ(collect_json(), c.json);
    }
    EXPECT_EQ(std::string(c.json) == kToolCard, tool_ran());
    EXPECT_EQ(s_opens, 1);  // a library that cannot serve is not tried again
    EXPECT_EQ(s_closes, c.stays_loaded ? 0 : s_loads);
    EXPECT_EQ(still_loaded(c.library), c.stays_loaded);
    EXPECT_EQ(figures.shutdown_calls, 0);
    EXPECT_TRUE(no_children());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuLibraryFallback,
    ::testing::Values(
        FallbackCase{"Absent", "/nonexistent/telvar-test/libnvidia-ml.so.1", nullptr, kToolCard,
                     false},
        FallbackCase{"MissingEntryPoint", TELVAR_FAKE_NVML_INCOMPLETE, nullptr, kToolCard, false},
        FallbackCase{"InitFails", TELVAR_FAKE_NVML,
                     [](fake_nvml& f) { f.init_result = 9; },  // driver not loaded
                     kToolCard, false},
        FallbackCase{"DeviceUnreachable", TELVAR_FAKE_NVML,
                     [](fake_nvml& f) { f.handle_result = 4; },  // no permission
                     kToolCard, true},
        FallbackCase{"BlankName", TELVAR_FAKE_NVML,
                     [](fake_nvml& f) { std::strcpy(f.name, " \t"); }, kToolCard, true},
        FallbackCase{"NoAdapterSkipsTheTool", TELVAR_FAKE_NVML,
                     [](fake_nvml& f) { f.device_count = 0; }, kDrmCard0, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GpuLibrary, LoadedOnceUntilCleanupThenAgain) {
    EXPECT_EQ(telvar_init(), 0);
    EXPECT_STREQ(telvar_gpu(), kT4);
    EXPECT_STREQ(telvar_gpu(), kT4);
    EXPECT_EQ(s_opens, 1);
    EXPECT_EQ(figures.init_calls, 1);

    telvar_cleanup();
    EXPECT_EQ(figures.shutdown_calls, 1);
    EXPECT_EQ(s_closes, 1);
    EXPECT_FALSE(still_loaded(TELVAR_FAKE_NVML));

    // The next query initialises the library, which loads it afresh.
    figures.utilization = 7;
    EXPECT_STREQ(telvar_gpu(),
                 "{\"name\":\"Tesla T4\",\"usage_percent\":7.00,\"vram_total\":10737418240,"
                 "\"vram_used\":2147483648,\"temperature_c\":61.0,\"driver\":\"535.104.05\","
                 "\"power_watts\":120.5}");
    EXPECT_EQ(s_opens, 2);
    EXPECT_EQ(figures.init_calls, 2);
    telvar_cleanup();
    EXPECT_EQ(figures.shutdown_calls, 2);
    EXPECT_FALSE(still_loaded(TELVAR_FAKE_NVML));
    EXPECT_FALSE(tool_ran());
}

TEST(GpuDrm, FirstCardWithBusyFileSkippingConnectors) {
    // card0 has memory and temperature files but no busy file; the connector
    // entries have busy files but are not cards. Whatever the directory order,
    // only card1 qualifies, and nothing of card0 may leak into its reading.
    tvtest::FixtureRoot fixture("gpu_drm");
    SysSeam seam;
    no_tool(seam);
    EXPECT_EQ(collect_json(),
              "{\"name\":\"AMD/Intel DRM (card1)\",\"usage_percent\":37.00,"
              "\"vram_total\":4294967296,\"vram_used\":1073741824,\"temperature_c\":45.0,"
              "\"driver\":\"amdgpu/i915\",\"power_watts\":0.0}");
}

// All three cards qualify, so only the order of the directory entries decides. The expected name
// and usage are worked out from the first card seen.
TEST(GpuDrm, FirstQualifyingCardInDirectoryOrderEndsTheSearch) {
    TempTree tree;
    tree.write("/sys/class/drm/card0/device/gpu_busy_percent", "10\n");
    tree.write("/sys/class/drm/card1/device/gpu_busy_percent", "20\n");
    tree.write("/sys/class/drm/card2/device/gpu_busy_percent", "30\n");
    // The collector keeps the kernel's order, which depends on the file
    // system; find out what it is here.
    std::string first;
    {
        // Reads the directory through the library's own reader, on a tree that does not change
        // afterwards, so the collector meets the entries in the same order.
        tv::io::DirReader dir("/sys/class/drm");
        ASSERT_TRUE(dir.ok());
        while (const char* e = dir.next())
            if (std::strncmp(e, "card", 4) == 0) {
                first = e;
                break;
            }
    }
    ASSERT_FALSE(first.empty());
    SysSeam seam;
    no_tool(seam);
    // The usage belongs to the card that was found. A result mixing the name of one card with the
    // reading of another would fail.
    const char* usage = first == "card0" ? "10.00" : first == "card1" ? "20.00" : "30.00";
    EXPECT_EQ(collect_json(), "{\"name\":\"AMD/Intel DRM (" + first + ")\",\"usage_percent\":" +
                                  usage +
                                  ",\"vram_total\":0,\"vram_used\":0,\"temperature_c\":0.0,"
                                  "\"driver\":\"amdgpu/i915\",\"power_watts\":0.0}");
}

// The busy values differ, so a failure tells which entry was wrongly accepted. The memory and
// temperature of card0 must not show either, because a card without a busy file is not chosen.
TEST(GpuDrm, CardsWithoutBusyFileOrOnlyConnectorsGiveDefaults) {
    TempTree tree;
    tree.write("/sys/class/drm/card0/device/mem_info_vram_total", "8589934592\n");
    tree.write("/sys/class/drm/card0/device/hwmon/hwmon0/temp1_input", "50000\n");
    tree.write("/sys/class/drm/card0-DP-1/device/gpu_busy_percent", "99\n");
    tree.write("/sys/class/drm/card0-eDP-2/device/gpu_busy_percent", "98\n");
    tree.write("/sys/class/drm/renderD128/device/gpu_busy_percent", "97\n");
    SysSeam seam;
    no_tool(seam);
    EXPECT_EQ(collect_json(), kDefaults);
}

// The tree is empty, so the class directory cannot be opened at all. That counts as no GPU and not
// as an error.
TEST(GpuDrm, NoDirectoryGivesDefaults) {
    TempTree tree;
    SysSeam seam;
    no_tool(seam);
    EXPECT_EQ(collect_json(), kDefaults);
}

// The expected values are text that is pasted into the JSON, so the number of decimals is checked
// along with the value.
struct CardCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> files;  // under card0/device
    const char* usage;
    const char* total;
    const char* used;
    const char* temperature;
};

TEST(GpuDrm, CardFilesAndTemperature) {
    const char* const busy = "gpu_busy_percent";
    const char* const temp = "hwmon/hwmon0/temp1_input";
    // Temperatures are in thousandths of a degree: 67890 gives 67.89, printed as 67.9. A negative
    // reading such as -5000 is reported as 0.0, the same as a missing or unreadable one.
    const CardCase cases[] = {
        {"all files",
         {{busy, "42\n"}, {"mem_info_vram_total", "17179869184\n"},
          {"mem_info_vram_used", "268435456\n"}, {"hwmon/hwmon1/temp1_input", "45000\n"}},
         "42.00", "17179869184", "268435456", "45.0"},
        {"busy without a number still chooses the card", {{busy, "n/a\n"}},
         "0.00", "0", "0", "0.0"},
        {"millidegrees to one decimal", {{busy, "1"}, {temp, "67890"}}, "1.00", "0", "0", "67.9"},
        {"zero temperature", {{busy, "1"}, {temp, "0\n"}}, "1.00", "0", "0", "0.0"},
        {"negative temperature", {{busy, "1"}, {temp, "-5000\n"}}, "1.00", "0", "0", "0.0"},
        {"unreadable temperature", {{busy, "1"}, {temp, "hot\n"}}, "1.00", "0", "0", "0.0"},
        {"hwmon entry without temp1_input", {{busy, "1"}, {"hwmon/hwmon0/name", "amdgpu\n"}},
         "1.00", "0", "0", "0.0"},
        {"entries not named hwmon are ignored",
         {{busy, "1"}, {"hwmon/other/temp1_input", "45000\n"}}, "1.00", "0", "0", "0.0"},
        {"memory files without numbers",
         {{busy, "3"}, {"mem_info_vram_total", "\n"}, {"mem_info_vram_used", "x"}},
         "3.00", "0", "0", "0.0"},
    };
    SysSeam seam;
    no_tool(seam);
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new tree, so files written for one case cannot fill in what the next
        // one leaves out.
        TempTree tree;
        for (const auto& [rel, text] : c.files)
            tree.write(std::string("/sys/class/drm/card0/device/") + rel, text);
        EXPECT_EQ(collect_json(),
                  std::string("{\"name\":\"AMD/Intel DRM (card0)\",\"usage_percent\":") + c.usage +
                      ",\"vram_total\":" + c.total + ",\"vram_used\":" + c.used +
                      ",\"temperature_c\":" + c.temperature +
                      ",\"driver\":\"amdgpu/i915\",\"power_watts\":0.0}");
    }
}

TEST(Gpu, NullRecordIsRefused) { EXPECT_EQ(telvar_collect_gpu(nullptr), -1); }

// Goes through the public query instead of the collector and serializer, and expects the same text
// as the direct call on this fixture.
TEST(Gpu, QueryRendersTheLibraryRecord) {
    tvtest::FixtureRoot fixture("gpu_drm");
    SysSeam seam;
    no_tool(seam);
    EXPECT_STREQ(telvar_gpu(),
                 "{\"name\":\"AMD/Intel DRM (card1)\",\"usage_percent\":37.00,"
                 "\"vram_total\":4294967296,\"vram_used\":1073741824,\"temperature_c\":45.0,"
                 "\"driver\":\"amdgpu/i915\",\"power_watts\":0.0}");
    telvar_cleanup();
}

TEST(Gpu, SerializerEscapesTexts) {
    // Starts from zeros, so vram_used, which is not set below, is printed as 0.
    telvar_gpu_t gpu{};
    std::strcpy(gpu.name, "Card \"X\"\\");
    std::strcpy(gpu.driver, "a\tb");
    // Two decimals round 99.999 up to 100.00. Likewise 61.25 is exactly halfway between two values
    // and comes out as the even 61.2, and 0.04 becomes 0.0.
    gpu.usage_percent = 99.999;
    // The largest 64-bit value. It would come out negative as a signed number and lose digits if
    // it passed through a double.
    gpu.vram_total = 18446744073709551615ull;
    gpu.temperature_c = 61.25;
    gpu.power_watts = 0.04;
    OwnedBuf out;
    serialize_gpu(&out, &gpu);
    EXPECT_EQ(out.str(),
              "{\"name\":\"Card \\\"X\\\"\\\\\",\"usage_percent\":100.00,"
              "\"vram_total\":18446744073709551615,\"vram_used\":0,\"temperature_c\":61.2,"
              "\"driver\":\"a\\tb\",\"power_watts\":0.0}");
}

// Vertical tab and form feed must stay, although isspace counts them as white space. Blanks inside
// the text stay as well, and text made only of blanks becomes empty.
TEST(TrimWs, OnlySpaceTabLineFeedAndCarriageReturn) {
    const std::pair<const char*, const char*> cases[] = {
        {"\t  x y\r\n", "x y"}, {"   ", ""},       {"", ""},           {"x", "x"},
        {"\vx", "\vx"},         {"x\f", "x\f"},   {" \t\n\r", ""},     {"\n a\vb \r", "a\vb"},
        {"  lead", "lead"},     {"trail \t", "trail"},
    };
    for (const auto& [in, want] : cases) {
        // The text is trimmed in place, so each case is copied into a writable buffer that is
        // larger than the longest input.
        char buf[32];
        std::strcpy(buf, in);
        trim_ws(buf);
        EXPECT_STREQ(buf, want) << "input length " << std::strlen(in);
    }
}

}  // namespace
