// System information collector: host, OS name from os-release, kernel,
// uptime and boot time, with every system call faked through the seam.
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "collectors/system.h"
#include "telvar.h"
#include "test_support.h"

using tvtest::OwnedBuf;
using tvtest::SysSeam;
using tvtest::TempTree;

namespace {

// What the fakes report; each test sets what it needs.
std::string s_hostname;
// Length given to the latest fake_gethostname call, so a test can check how much room the
// collector offers. SystemTree does not reset it.
size_t s_hostname_len;
bool s_uname_ok;
std::string s_release;
std::string s_machine;
bool s_sysinfo_ok;
long s_uptime;
time_t s_now;

// Behaves like the C library: copies at most len bytes, unterminated when cut.
int fake_gethostname(char* name, size_t len) {
    s_hostname_len = len;
    // Counts the name plus its terminator, capped at len. "testhost" with len 127 copies 9 bytes
    // and succeeds; a name of 200 characters copies 127 bytes without a terminator and takes the
    // error path below.
    size_t n = s_hostname.size() + 1 < len ? s_hostname.size() + 1 : len;
    std::memcpy(name, s_hostname.c_str(), n);
    if (n <= s_hostname.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int fake_uname(struct utsname* u) {
    if (!s_uname_ok) {
        errno = EFAULT;
        return -1;
    }
    // Zeroing first keeps the last byte of release and machine at zero, since strncpy adds no
    // terminator when the source fills its limit.
    std::memset(u, 0, sizeof *u);
    std::strcpy(u->sysname, "Linux");
    std::strncpy(u->release, s_release.c_str(), sizeof u->release - 1);
    std::strncpy(u->machine, s_machine.c_str(), sizeof u->machine - 1);
    return 0;
}

int fake_sysinfo(struct sysinfo* info) {
    if (!s_sysinfo_ok) {
        errno = EFAULT;
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    info->uptime = s_uptime;
    return 0;
}

time_t fake_time(time_t* t) {
    if (t) *t = s_now;
    return s_now;
}

// A tree with a fixed machine identity; os-release is written per test.
struct SystemTree {
    // Gives the collector an empty root, so os-release and /proc/stat are absent until a test
    // writes them.
    TempTree tree;
    SysSeam seam;
    // The fakes read variables that outlive a test, so every value they report is set again here.
    // A test must therefore make its own changes after building the SystemTree, or they are
    // overwritten.
    SystemTree() {
        s_hostname = "testhost";
        s_uname_ok = true;
        s_release = "6.1.0-18-amd64";
        s_machine = "aarch64";
        s_sysinfo_ok = true;
        s_uptime = 3600;
        // This is 2023-11-14T22:13:20Z, so an hour of uptime puts the boot at 21:13:20Z.
        s_now = 1700000000;
        seam->gethostname = fake_gethostname;
        seam->uname = fake_uname;
        seam->sysinfo = fake_sysinfo;
        seam->time = fake_time;
    }
    telvar_system_t collect() {
        telvar_system_t sys;
        std::memset(&sys, 0x55, sizeof sys);  // the collector must clear it
        EXPECT_EQ(telvar_collect_system(&sys), 0);
        return sys;
    }
};

std::string render(const telvar_system_t& sys) {
    OwnedBuf buf;
    serialize_sys(&buf, &sys);
    return buf.str();
}

}  // namespace

TEST(SerializeSys, WritesTheDocumentedObject) {
    telvar_system_t sys{};
    std::strcpy(sys.hostname, "host\"1");
    std::strcpy(sys.os, "Say \\ hi");
    std::strcpy(sys.kernel, "6.1");
    // The largest unsigned 64-bit value: going through a signed type or a double would change its
    // digits.
    sys.uptime_seconds = 18446744073709551615ull;
    std::strcpy(sys.boot_time, "2023-11-14T21:13:20Z");
    std::strcpy(sys.cpu_arch, "x86_64");
    EXPECT_EQ(render(sys),
              "{\"hostname\":\"host\\\"1\",\"os\":\"Say \\\\ hi\",\"kernel\":\"6.1\","
              "\"uptime_seconds\":18446744073709551615,\"boot_time\":\"2023-11-14T21:13:20Z\","
              "\"cpu_arch\":\"x86_64\"}");
}

TEST(SystemQuery, RendersTheMachine) {
    SystemTree t;
    t.tree.write("/etc/os-release",
                 "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_STREQ(telvar_system(),
                 "{\"hostname\":\"testhost\",\"os\":\"Debian GNU/Linux 12 (bookworm)\","
                 "\"kernel\":\"6.1.0-18-amd64\",\"uptime_seconds\":3600,"
                 "\"boot_time\":\"2023-11-14T21:13:20Z\",\"cpu_arch\":\"aarch64\"}");
    // The fake writes no terminator when it cuts a name at this length, yet the collector's field
    // must still end properly, as FieldsAreCutToTheirSize checks.
    EXPECT_EQ(s_hostname_len, 127u);
    telvar_cleanup();
}

TEST(SystemCollect, NullRecordIsRejected) { EXPECT_EQ(telvar_collect_system(nullptr), -1); }

struct OsCase {
    // Also becomes the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    const char* os_release;  // null: no file
    const char* os;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OsCase. Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const OsCase& c, std::ostream* os) { *os << c.label; }

class SystemOsName : public testing::TestWithParam<OsCase> {};

TEST_P(SystemOsName, ReadsFirstPrettyName) {
    const OsCase& c = GetParam();
    SystemTree t;
    if (c.os_release) t.tree.write("/etc/os-release", c.os_release);
    EXPECT_STREQ(t.collect().os, c.os);
}

// OsCase stores bare pointers into these two strings, so they need static lifetime; temporaries
// inside the case list would leave the pointers dangling.
const std::string kLongOs = "PRETTY_NAME=\"" + std::string(200, 'o') + "\"\n";
const std::string kLongOsCut(127, 'o');

// An opening double quote ends the value at the next double quote, even after a backslash, so the
// text Say \"hi\" yields Say and one backslash. Blanks are trimmed with or without quotes. The
// first PRETTY_NAME line decides even when it is empty, and an empty or absent value gives
// "Linux".
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemOsName,
    testing::Values(
        OsCase{"double_quotes_dropped", "ID=x\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n",
               "Ubuntu 22.04.4 LTS"},
        OsCase{"trimmed_inside_quotes", "PRETTY_NAME=\"  Fedora 39 \"\n", "Fedora 39"},
        OsCase{"unquoted_rest_of_line_trimmed", "PRETTY_NAME=Arch Linux  \t\n", "Arch Linux"},
        OsCase{"single_quotes_kept", "PRETTY_NAME='Alpine v3.19'\n", "'Alpine v3.19'"},
        OsCase{"unclosed_quote_rest_of_line", "PRETTY_NAME=\"Gentoo  \n", "Gentoo"},
        OsCase{"backslash_is_no_escape", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \\"},
        OsCase{"empty_quotes", "PRETTY_NAME=\"\"\n", "Linux"},
        OsCase{"empty_value", "PRETTY_NAME=\n", "Linux"},
        OsCase{"last_line_without_newline", "NAME=x\nPRETTY_NAME=NixOS", "NixOS"},
        OsCase{"indented_line_not_recognised", "  PRETTY_NAME=\"Indented\"\n", "Linux"},
        OsCase{"key_is_case_sensitive", "pretty_name=\"lower\"\n", "Linux"},
        OsCase{"only_first_line_counts", "PRETTY_NAME=\"\"\nPRETTY_NAME=\"Later\"\n", "Linux"},
        OsCase{"no_entry", "NAME=\"Debian\"\nID=debian\n", "Linux"},
        OsCase{"no_file", nullptr, "Linux"},
        OsCase{"cut_to_field", kLongOs.c_str(), kLongOsCut.c_str()}),
    [](const testing::TestParamInfo<OsCase>& i) { return std::string(i.param.label); });

TEST(SystemCollect, UnameFailureGivesDefaults) {
    SystemTree t;
    s_uname_ok = false;
    telvar_system_t sys = t.collect();
    EXPECT_STREQ(sys.kernel, "unknown");
    // The fixture's machine is aarch64, so x86_64 here can only be the collector's default. The
    // host name comes from a separate call and survives the failure.
    EXPECT_STREQ(sys.cpu_arch, "x86_64");
    EXPECT_STREQ(sys.hostname, "testhost");
}

TEST(SystemCollect, SysinfoFailureGivesEpoch) {
    SystemTree t;
    s_sysinfo_ok = false;
    telvar_system_t sys = t.collect();
    EXPECT_EQ(sys.uptime_seconds, 0u);
    // The clock still works here, so treating the missing uptime as zero and subtracting it would
    // give 2023-11-14T22:13:20Z instead of the epoch.
    EXPECT_STREQ(sys.boot_time, "1970-01-01T00:00:00Z");
}

TEST(SystemCollect, BootTimeIsNowMinusUptimeInUtc) {
    struct Case {
        time_t now;
        long uptime;
        const char* boot;
    } cases[] = {
        {1700000000, 3600, "2023-11-14T21:13:20Z"},
        {1700000000, 1234567, "2023-10-31T15:17:13Z"},
        {86400, 0, "1970-01-02T00:00:00Z"},
        // A boot instant no calendar can hold falls back to the epoch text.
        {0, LONG_MAX, "1970-01-01T00:00:00Z"},
    };
    // Built once, before the loop, because its constructor resets s_now and s_uptime. The tree has
    // no /proc/stat, so the boot time has to come from the subtraction: 1700000000 - 1234567 =
    // 1698765433, which is 2023-10-31T15:17:13Z.
    SystemTree t;
    for (const Case& c : cases) {
        s_now = c.now;
        s_uptime = c.uptime;
        telvar_system_t sys = t.collect();
        EXPECT_EQ(sys.uptime_seconds, static_cast<uint64_t>(c.uptime));
        EXPECT_STREQ(sys.boot_time, c.boot) << "now " << c.now << " uptime " << c.uptime;
    }
}

// The boot instant is the kernel's own: now minus uptime flips between two
// seconds from call to call, which would look like a reboot.
TEST(SystemCollect, BootTimeIsTheKernelsBtime) {
    SystemTree t;
    t.tree.write("/proc/stat", "cpu  1 2 3 4\nintr 5 6 7\nctxt 9\nbtime 1699996400\nprocesses 3\n");
    // btime equals 1700000000 - 3600. At the second clock value the subtraction would give
    // 21:13:21Z, so an unchanged text shows that btime is used.
    for (time_t now : {1700000000, 1700000001}) {
        s_now = now;
        EXPECT_STREQ(t.collect().boot_time, "2023-11-14T21:13:20Z") << now;
    }
    // s_now is still 1700000001 from the loop, so the subtraction would now land on 1699996399,
    // one second before btime. The final check expects exactly that once the btime line is gone.
    s_uptime = 3602;
    EXPECT_STREQ(t.collect().boot_time, "2023-11-14T21:13:20Z");
    // Without the line, now minus uptime stands in.
    t.tree.write("/proc/stat", "cpu  1 2 3 4\n");
    EXPECT_STREQ(t.collect().boot_time, "2023-11-14T21:13:19Z");
}

TEST(SystemCollect, FieldsAreCutToTheirSize) {
    SystemTree t;
    s_hostname = std::string(200, 'h');
    s_release = std::string(64, 'r');  // the longest release uname can hold
    s_machine = std::string(64, 'm');
    telvar_system_t sys = t.collect();
    // gethostname fails with ENAMETOOLONG here, but the bytes it did copy are kept. The
    // 64-character release fits whole, while the machine name is cut to 31.
    EXPECT_EQ(std::string(sys.hostname), std::string(127, 'h'));
    EXPECT_EQ(std::string(sys.kernel), s_release);
    EXPECT_EQ(std::string(sys.cpu_arch), std::string(31, 'm'));
}

TEST(SystemCollect, FailedHostNameLeavesItEmpty) {
    SystemTree t;
    // Replaces the fake that SystemTree installed. It fails without writing to the buffer, so the
    // empty result shows that the 0x55 fill from collect() was cleared.
    t.seam->gethostname = [](char*, size_t) {
        errno = EFAULT;
        return -1;
    };
    EXPECT_STREQ(t.collect().hostname, "");
}
