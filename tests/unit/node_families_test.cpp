// The collectors of the node exporter's families, each on a small fixture
// tree (and the system-call seam): its whole exposition under both name sets
// against checked-in files, so a lost field, a device or mount the node
// exporter would show (or would not), a wrong unit or label shows at once.
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "collectors/clock.h"
#include "collectors/diskstats.h"
#include "collectors/entropy.h"
#include "collectors/filefd.h"
#include "collectors/filesystem_stats.h"
#include "collectors/meminfo.h"
#include "collectors/os_release.h"
#include "collectors/selinux.h"
#include "collectors/timex.h"
#include "collectors/uname.h"
#include "collectors/vmstat.h"
#include "core/exposition.h"
#include "test_support.h"

using namespace tv;

namespace {

using tvtest::read_text;

// Figures grow with the length of the path, so mounts of different lengths cannot be mixed up
// unseen: "/" has 1000000 blocks, "/boot" would have 5000000.
int fake_statvfs(const char* path, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_frsize = 4096;
    st->f_bsize = 4096;
    if (std::strcmp(path, "/home") == 0) return -1;  // a file server gone away
    uint64_t scale = std::strlen(path);
    st->f_blocks = 1000000 * scale, st->f_bfree = 400000 * scale, st->f_bavail = 350000 * scale;
    st->f_files = 65536 * scale, st->f_ffree = 60000 * scale;
    return 0;
}

// What fake_adjtimex() returns and reports as status. Tests change both, and SetUp() puts them
// back.
int s_adjtimex_state = TIME_OK;
long s_status = STA_PLL | STA_NANO;
int fake_adjtimex(struct timex* t) {
    // Reads the caller's struct, so a collector must clear modes before the call or it gets a
    // failure.
    if (t->modes != 0) return -1;  // read only
    t->offset = -1500000;          // 1.5 ms, in ns or us by STA_NANO
    // The kernel's frequency fields have 16 fractional bits, so 65536 stands for 1 ppm and stabil
    // below for 0.5.
    t->freq = 65536 * 12;          // 12 ppm
    t->maxerror = 16000000;
    t->esterror = 250000;
    t->status = static_cast<int>(s_status);
    t->constant = 7;
    t->precision = 1;
    t->tolerance = 32768000;
    t->tick = 10000;
    t->ppsfreq = 65536 * 3;
    t->jitter = 2000;
    t->shift = 4;
    t->stabil = 65536 / 2;
    t->jitcnt = 5;
    t->calcnt = 6;
    t->errcnt = 7;
    t->stbcnt = 8;
    t->tai = 37;
    return s_adjtimex_state;
}

int fake_uname(struct utsname* u) {
    std::memset(u, 0, sizeof *u);
    std::strcpy(u->sysname, "Linux");
    std::strcpy(u->nodename, "web-1");
    std::strcpy(u->release, "6.1.0-test");
    std::strcpy(u->version, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0 (2023-01-01)");
    std::strcpy(u->machine, "x86_64");
    std::strcpy(u->domainname, "(none)");
    return 0;
}

// Freezes the wall clock on a quarter second, so the expected text can show a fraction; other
// clocks run on.
int fake_clock(clockid_t id, struct timespec* t) {
    if (id != CLOCK_REALTIME) return clock_gettime(id, t);
    t->tv_sec = 1798983754;
    t->tv_nsec = 250000000;
    return 0;
}

struct collector_case {
    const char* fixture;  // tree under tests/fixtures, and the expected files' stem
    void (*write)(Exposition&);
};

// These small collectors share one fixture and one expected file, so the order of the calls is the
// order of the families in it.
void write_facts(Exposition& e) {
    write_entropy_metrics(e);
    write_filefd_metrics(e);
    write_uname_metrics(e);
    write_os_release_metrics(e);
    write_selinux_metrics(e);
}

// The timex tests take their collector as kCases[1]; a row put before it would make them test
// another one.
const collector_case kCases[] = {
    {"node_vmstat", write_vmstat_metrics},
    {"node_timex", write_timex_metrics},
    {"node_meminfo", write_meminfo_metrics},
    {"node_diskstats", write_diskstats_metrics},
    {"node_mounts", write_filesystem_stats_metrics},
    {"node_clock", write_clock_metrics},
    {"node_facts", write_facts},
};

// Each suffix is joined to a fixture's name, so node_timex has node_timex.node.om among its
// expected files.
const struct {
    const char* suffix;
    expo_format format;
    expo_names names;
} kSets[] = {
    {".telvar.prom", expo_format::prometheus, expo_names::telvar},
    {".node.prom", expo_format::prometheus, expo_names::node},
    {".node.om", expo_format::openmetrics, expo_names::node},
};

std::string expected_path(const collector_case& c, const char* suffix) {
    return std::string(TELVAR_FIXTURES) + "/" + c.fixture + suffix;
}

// Puts the fake system calls and a fixed time zone in place around each test, and renders one
// collector at a time through text().
class NodeFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        seam->statvfs = fake_statvfs;
        seam->adjtimex = fake_adjtimex;
        seam->uname = fake_uname;
        seam->clock_gettime = fake_clock;
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) saved_tz_ = tz;
        // POSIX counts offsets westward, so XYZ-2 is two hours ahead of UTC. A zone other than UTC
        // makes a lost offset visible.
        setenv("TZ", "XYZ-2", 1);
        tzset();
        s_adjtimex_state = TIME_OK;
        s_status = STA_PLL | STA_NANO;
    }
    void TearDown() override {
        // A TZ that was unset must be removed again, since an empty one is not the same thing.
        // tzset() follows so the C library takes up the change.
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        diskstats_release();
        filesystem_stats_release();
    }
    // The root must stand before the collector reads. The buffer is declared before the exposition
    // that writes to it, so it outlives it, and finish() comes before the text is taken.
    std::string text(const collector_case& c, expo_format format, expo_names names) {
        tvtest::FixtureRoot root(c.fixture);
        tvtest::OwnedBuf b;
        Exposition e(&b.b, format, names);
        c.write(e);
        e.finish();
        return b.str();
    }
    tvtest::SysSeam seam;
    bool had_tz_ = false;
    std::string saved_tz_;
};

}  // namespace

TEST_F(NodeFamilies, EachCollectorsWholeExpositionInBothNameSets) {
    for (const collector_case& c : kCases)
        for (const auto& set : kSets) {
            SCOPED_TRACE(std::string(c.fixture) + set.suffix);
            EXPECT_EQ(text(c, set.format, set.names), read_text(expected_path(c, set.suffix)));
        }
}

// Microseconds unless the kernel says nanoseconds; an unsynchronised clock
// (TIME_ERROR) reads as not in sync.
TEST_F(NodeFamilies, TimexUnitsFollowTheStatusAndTheStateGivesTheSync) {
    // Without STA_NANO the same raw numbers are microseconds: -1500000 reads as -1.5 s and a
    // jitter of 2000 as 0.002 s. The status is the flags' sum, 1 + 64 = 65.
    s_status = STA_PLL | STA_UNSYNC;
    s_adjtimex_state = TIME_ERROR;
    std::string t = text(kCases[1], expo_format::prometheus, expo_names::node);
    // The leading newline ties the match to the start of a line, so a HELP or TYPE line cannot
    // satisfy it.
    EXPECT_NE(t.find("\nnode_timex_offset_seconds -1.5\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nnode_timex_pps_jitter_seconds 0.002\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nnode_timex_sync_status 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nnode_timex_status 65\n"), std::string::npos) << t;
}

TEST_F(NodeFamilies, TimexFailingWritesNothing) {
    // Replaces the fake that SetUp() installed; a failed call must not leave headers without
    // samples.
    seam->adjtimex = [](struct timex*) { return -1; };
    EXPECT_EQ(text(kCases[1], expo_format::prometheus, expo_names::node), "");
}

// The node exporter's default device exclusion, name by name.
TEST(NodeDiskstats, DevicesLeftOutAsTheNodeExporterDoes) {
    for (const char* name : {"loop0", "loop12", "ram0", "fd0", "sda1", "sdz15", "hda2", "vda1",
                             "xvda1", "nvme0n1p1", "nvme12n3p45"})
        EXPECT_TRUE(diskstats_device_left_out(name)) << name;
    // Near misses: a whole disk stays, loop and nvme0n1p lack their digits, sdaa1 has two letters
    // after sd, and xsda1 matches only past its start.
    for (const char* name : {"sda", "vda", "xvda", "nvme0n1", "dm-0", "md127", "mmcblk0",
                             "mmcblk0p1", "sr0", "zram0", "loop", "sdaa1", "xsda1", "nvme0n1p",
                             "nvmep1", "loopa", "sd1"})
        EXPECT_FALSE(diskstats_device_left_out(name)) << name;
}

// And its default mount exclusion.
TEST(NodeFilesystems, MountsAndTypesLeftOutAsTheNodeExporterDoes) {
    // A directory takes what lies below it along, but only at a slash: /dev/shm goes and /devices
    // stays. For /var/lib/docker just the paths below it are left out, not the directory itself.
    for (const char* m : {"/dev", "/dev/shm", "/proc", "/run", "/run/user/1000", "/sys/fs/cgroup",
                          "/mnt", "/mnt/usb", "/media/cd", "/var/lib/docker/overlay2/x",
                          "/var/lib/containers/storage/overlay"})
        EXPECT_TRUE(filesystem_mount_left_out(m)) << m;
    for (const char* m : {"/", "/boot", "/devices", "/running", "/var/lib/docker",
                          "/var/lib/docker/", "/var/lib/containers", "/srv/mnt", "/home"})
        EXPECT_FALSE(filesystem_mount_left_out(m)) << m;
    for (const char* t : {"proc", "sysfs", "cgroup2", "overlay", "squashfs", "tracefs"})
        EXPECT_TRUE(filesystem_type_left_out(t)) << t;
    // Types are compared as whole words, so cgroup3 stays although cgroup2 goes.
    for (const char* t : {"ext4", "xfs", "tmpfs", "nfs4", "btrfs", "cgroup3", "fuse.sshfs"})
        EXPECT_FALSE(filesystem_type_left_out(t)) << t;
}

TEST(NodeVmstat, FieldsShownByDefault) {
    for (const char* f : {"oom_kill", "pgpgin", "pgpgout", "pswpin", "pswpout", "pgfault",
                          "pgmajfault", "pgdemote_fault"})
        EXPECT_TRUE(vmstat_field_shown(f, std::strlen(f))) << f;
    // Starting like a shown field is not enough: oom and pgfaul are cut short, and pgalloc_normal
    // shares only the pg.
    for (const char* f : {"nr_free_pages", "pgalloc_normal", "thp_fault_alloc", "pgsteal_kswapd",
                          "oom", "pg", "pgfaul"})
        EXPECT_FALSE(vmstat_field_shown(f, std::strlen(f))) << f;
}

TEST(NodeOsRelease, ValuesLoseTheirQuotesAndEscapes) {
    const struct {
        const char* in;
        const char* out;
    } kValues[] = {{"\"Debian GNU/Linux\"\n", "Debian GNU/Linux"},
                   {"'single  quoted'\n", "single  quoted"},
                   {"\"say \\\"hi\\\" \\\\ \\$HOME\"\n", "say \"hi\" \\ $HOME"},
                   {"plain  \n", "plain"},
                   {"\"unterminated\n", "unterminated"},
                   {"\n", ""}};
    // Spaces inside quotes are kept and those after a bare value dropped. A missing closing quote
    // costs only the opening one.
    for (const auto& v : kValues) {
        char out[64];
        os_release_value(v.in, out, sizeof out);
        EXPECT_STREQ(out, v.out) << v.in;
    }
    // Four bytes hold three characters and the terminator, so a longer value is cut, not written
    // past the end.
    char small[4];
    os_release_value("\"abcdef\"", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

// Writes the expected files anew; run by hand (--gtest_also_run_disabled_tests)
// after a deliberate change, then review the difference before committing it.
// The pool's size is fixed while the kernel runs: read once, and again
// under another file root.
TEST(NodeEntropy, PoolSizeReadOnceForEachFileRoot) {
    // Returns everything from the pool size sample on, so the comparisons also need it to be the
    // last line; without a sample the result is empty.
    auto pool_line = [] {
        tvtest::OwnedBuf b;
        Exposition e(&b.b, expo_format::prometheus, expo_names::node);
        write_entropy_metrics(e);
        e.finish();
        std::string text = b.str();
        size_t at = text.find("\nnode_entropy_pool_size_bits ");
        return at == std::string::npos ? std::string() : text.substr(at + 1);
    };
    {
        tvtest::TempTree tree;
        tree.write("/proc/sys/kernel/random/poolsize", "4096\n");
        EXPECT_EQ(pool_line(), "node_entropy_pool_size_bits 4096\n");
        // The file changes under the same root, yet the first value must still be shown.
        tree.write("/proc/sys/kernel/random/poolsize", "256\n");
        EXPECT_EQ(pool_line(), "node_entropy_pool_size_bits 4096\n");
    }
    {
        tvtest::TempTree tree;
        tree.write("/proc/sys/kernel/random/poolsize", "256\n");
        EXPECT_EQ(pool_line(), "node_entropy_pool_size_bits 256\n");
    }
    // A root without the file gives no sample, not the value kept from the root before.
    tvtest::TempTree empty;
    EXPECT_EQ(pool_line(), "");
}

// Uses the same text() and expected_path() as the comparing test, so both agree on file names and
// content.
TEST_F(NodeFamilies, DISABLED_WriteExpectedFiles) {
    for (const collector_case& c : kCases)
        for (const auto& set : kSets)
            std::ofstream(expected_path(c, set.suffix)) << text(c, set.format, set.names);
}
