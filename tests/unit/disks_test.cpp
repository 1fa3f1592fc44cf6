#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collectors/disks.h"
#include "telvar.h"
#include "test_support.h"

namespace {

// statvfs stand-in: 1000 blocks of 4096 bytes, 250 available, unless a path
// has figures of its own; paths in failing give ENOENT. Records every path.
struct FakeFs {
    std::map<std::string, struct statvfs> custom;
    std::vector<std::string> failing;
    std::vector<std::string> calls;
};
FakeFs g_fs;

int fake_statvfs(const char* path, struct statvfs* st) {
    g_fs.calls.emplace_back(path);
    for (const std::string& f : g_fs.failing)
        if (f == path) {
            errno = ENOENT;
            return -1;
        }
    auto it = g_fs.custom.find(path);
    if (it != g_fs.custom.end()) {
        *st = it->second;
        return 0;
    }
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 1000;
    st->f_bfree = 300;
    st->f_bavail = 250;
    return 0;
}

struct statvfs space(unsigned long bsize, unsigned long frsize, fsblkcnt_t blocks,
                     fsblkcnt_t bfree, fsblkcnt_t bavail) {
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = bsize;
    st.f_frsize = frsize;
    st.f_blocks = blocks;
    st.f_bfree = bfree;
    st.f_bavail = bavail;
    return st;
}

// One /proc/diskstats line in the kernel's current layout (more counters than
// the collector reads).
std::string ds(const std::string& dev, uint64_t sectors_read, uint64_t sectors_written) {
    return "   8       0 " + dev + " 100 5 " + std::to_string(sectors_read) + " 40 200 7 " +
           std::to_string(sectors_written) + " 90 0 120 130 0 0 0 0 0 0\n";
}

std::vector<telvar_disk_t> collect(double elapsed, int capacity = TELVAR_MAX_DISKS) {
    std::vector<telvar_disk_t> r(capacity);
    int n = -1;
    EXPECT_EQ(telvar_collect_disks(r.data(), &n, capacity, elapsed), 0);
    r.resize(n < 0 ? 0 : n);
    return r;
}

const telvar_disk_t* find(const std::vector<telvar_disk_t>& v, const char* mount) {
    for (const telvar_disk_t& d : v)
        if (std::strcmp(d.mount, mount) == 0) return &d;
    return nullptr;
}

// A temporary tree with a mount table and a fake statvfs.
struct DiskRig {
    tvtest::TempTree tree;
    tvtest::SysSeam seam;
    explicit DiskRig(const std::string& mounts) {
        g_fs = FakeFs{};
        seam->statvfs = fake_statvfs;
        tree.write("/proc/mounts", mounts);
    }
    void mounts(const std::string& text) const { tree.write("/proc/mounts", text); }
    void stats(const std::string& text) const { tree.write("/proc/diskstats", text); }
};

constexpr uint64_t MiB = 1024 * 1024;

TEST(Disks, MountTableFilters) {
    tvtest::FixtureRoot root("disks_mounts");
    tvtest::SysSeam seam;
    g_fs = FakeFs{};
    g_fs.failing = {"/mnt/gone"};
    g_fs.custom["/boot"] = space(4096, 1024, 100, 50, 10);  // the fragment size is the unit
    g_fs.custom["/home"] = space(512, 0, 10, 30, 20);  // no fragment size; more free than total
    seam->statvfs = fake_statvfs;

    std::vector<telvar_disk_t> d = collect(1.0);
    struct Want {
        const char* name;
        const char* mount;
        const char* fs;
    };
    const Want want[] = {
        {"root", "/", "overlay"},
        {"sda1", "/boot", "ext4"},
        {"none", "/mnt/procfs", "procfs"},  // only begins with a skipped type
        {"none", "/mnt/cgroupfs", "cgroupfs"},
        {"none", "/mnt/tmpfs2", "tmpfs2"},
        {"none", "/mnt/Tmpfs", "Tmpfs"},  // the type test is case-sensitive
        {"sdd1", "/data", "ext4"},        // first of two lines for /data
        {"vg-home", "/home", "ext4"},
        {"sdf1", "/mnt/long", "abcdefghijklmnopqrstuvwxyz01234"},  // 40 characters cut to 31
        {"sdg1", "/mnt/my disk\ttab\\x", "ext4"},
        {"export", "/mnt/nfs", "nfs4"},
        {"share", "/mnt/cifs", "cifs"},
    };
    ASSERT_EQ(d.size(), std::size(want));
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_STREQ(d[i].name, want[i].name) << i;
        EXPECT_STREQ(d[i].mount, want[i].mount) << i;
        EXPECT_STREQ(d[i].fs, want[i].fs) << i;
        EXPECT_EQ(d[i].read_bytes_sec, 0u);
        EXPECT_EQ(d[i].write_bytes_sec, 0u);
    }
    // statvfs is asked about the decoded path, and never about skipped lines.
    std::vector<std::string> asked(g_fs.calls);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/mnt/my disk\ttab\\x"), asked.end());
    for (const char* skipped : {"/proc", "/run", "/mnt/tmpfs", "/system", "/dev/shm", "/tmp"})
        EXPECT_EQ(std::find(asked.begin(), asked.end(), skipped), asked.end()) << skipped;

    EXPECT_EQ(d[0].total, 4096000u);  // defaults: 1000 blocks, 300 free, 250 available
    EXPECT_EQ(d[0].free, 1024000u);   // f_bavail, not f_bfree
    EXPECT_EQ(d[0].used, 2867200u);   // blocks - f_bfree: the 50 kept for root are not used
    EXPECT_EQ(d[1].total, 102400u);
    EXPECT_EQ(d[1].free, 10240u);
    EXPECT_EQ(d[1].used, 51200u);
    EXPECT_EQ(d[7].total, 5120u);
    EXPECT_EQ(d[7].free, 10240u);
    EXPECT_EQ(d[7].used, 0u);
}

struct RootCase {
    const char* line;
    const char* name;
};

class DiskRootName : public ::testing::TestWithParam<RootCase> {};

TEST_P(DiskRootName, Applies) {
    DiskRig rig(GetParam().line);
    std::vector<telvar_disk_t> d = collect(1.0);
    ASSERT_EQ(d.size(), 1u) << GetParam().line;
    EXPECT_STREQ(d[0].name, GetParam().name) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskRootName,
    ::testing::Values(RootCase{"overlay / overlay rw 0 0\n", "root"},
                      RootCase{"/dev/root / ext4 rw 0 0\n", "root"},
                      RootCase{"/dev/ / ext4 rw 0 0\n", "root"},
                      RootCase{"rootfs / rootfs rw 0 0\n", "rootfs"},
                      // A root of a skipped type is still listed.
                      RootCase{"tmpfs / tmpfs rw 0 0\n", "tmpfs"},
                      RootCase{"/dev/loop0 / squashfs ro 0 0\n", "loop0"},
                      // Only the root is renamed.
                      RootCase{"overlay /var/lib/docker/merged overlay rw 0 0\n", "overlay"}),
    [](const ::testing::TestParamInfo<RootCase>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(Disks, FallsBackToMtabAndFailsWithoutEither) {
    tvtest::SysSeam seam;
    seam->statvfs = fake_statvfs;
    {
        tvtest::FixtureRoot root("disks_mtab_only");
        std::vector<telvar_disk_t> d = collect(1.0);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_STREQ(d[0].name, "vdb1");
        EXPECT_STREQ(d[0].mount, "/srv");
    }
    tvtest::TempTree empty;
    telvar_disk_t r[2];
    int n = 7;
    EXPECT_EQ(telvar_collect_disks(r, &n, 2, 1.0), -1);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/mounts");
    EXPECT_STREQ(telvar_disks(), "[]");
    telvar_cleanup();
}

TEST(Disks, InvalidArgumentsTouchNothing) {
    telvar_set_error("before");
    telvar_disk_t r[1];
    int n = 7;
    EXPECT_EQ(telvar_collect_disks(nullptr, &n, 1, 1.0), -1);
    EXPECT_EQ(telvar_collect_disks(r, nullptr, 1, 1.0), -1);
    EXPECT_EQ(telvar_collect_disks(r, &n, 0, 1.0), -1);
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(telvar_last_error(), "before");
}

TEST(Disks, CapacityStopsTheMountTable) {
    std::string mounts;
    for (int i = 0; i < 200; ++i)
        mounts += "/dev/sd" + std::to_string(i) + " /mnt/" + std::to_string(i) + " ext4 rw 0 0\n";
    DiskRig rig(mounts);
    EXPECT_EQ(collect(1.0).size(), 128u);

    telvar_disk_t r[5];
    std::memset(r, 0x5a, sizeof r);
    int n = 0;
    ASSERT_EQ(telvar_collect_disks(r, &n, 3, 1.0), 0);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(r[2].mount, "/mnt/2");
    EXPECT_EQ(static_cast<unsigned char>(r[3].name[0]), 0x5au);  // beyond the count: untouched
    EXPECT_EQ(g_fs.calls.size(), 128u + 3u);                      // the rest is not read
}

TEST(Disks, RatesFromSectorCounters) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    rig.stats(ds("sda1", 1000, 2000));
    EXPECT_EQ(collect(1.0)[0].read_bytes_sec, 0u);  // first sight of the device
    rig.stats(ds("sda1", 1000 + 2048, 2000 + 4096));
    std::vector<telvar_disk_t> d = collect(0.5);
    EXPECT_EQ(d[0].read_bytes_sec, 2097152u);
    EXPECT_EQ(d[0].write_bytes_sec, 4 * 1048576u);

    // Going backwards: that rate is 0 and the next one measures from the smaller value.
    rig.stats(ds("sda1", 10, 2000 + 4096 + 2048));
    d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 0u);
    EXPECT_EQ(d[0].write_bytes_sec, 1 * MiB);
    rig.stats(ds("sda1", 10 + 4096, 2000 + 4096 + 2048));
    d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 2 * MiB);
    EXPECT_EQ(d[0].write_bytes_sec, 0u);
}

TEST(Disks, TinyElapsedChangesNothing) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    rig.stats(ds("sda1", 1000, 1000));
    collect(1.0);
    rig.stats(ds("sda1", 1000 + 2048, 1000 + 2048));
    std::vector<telvar_disk_t> d = collect(0.001);
    EXPECT_EQ(d[0].read_bytes_sec, 0u);
    EXPECT_EQ(d[0].write_bytes_sec, 0u);
    rig.stats(ds("sda1", 1000 + 4096, 1000 + 2048));
    d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 2 * MiB);  // measured from the first reading
    EXPECT_EQ(d[0].write_bytes_sec, 1 * MiB);
}

TEST(Disks, ShortDiskstatsLinesAreIgnored) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    rig.stats(ds("sda1", 1000, 1000));
    collect(1.0);
    // Major, minor, name and six counters: the written sectors are missing.
    rig.stats("   8       1 sda1 100 5 999999 40 200 7\n");
    std::vector<telvar_disk_t> d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 0u);
    rig.stats(ds("sda1", 1000 + 2048, 1000));
    d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 1 * MiB);  // the short line moved no counter
}

TEST(Disks, RootTakesRatesFromWholeDisks) {
    DiskRig rig("overlay / overlay rw 0 0\n");
    rig.stats(ds("sda1", 0, 0) + ds("sda", 0, 0) + ds("nvme0n1p1", 0, 0) + ds("vda", 0, 0));
    collect(1.0);
    rig.stats(ds("sda1", 99999, 99999) + ds("sda", 2048, 2048) + ds("nvme0n1p1", 99999, 99999) +
              ds("vda", 4096, 0));
    std::vector<telvar_disk_t> d = collect(1.0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].read_bytes_sec, 2 * MiB);  // the last whole disk, vda
    EXPECT_EQ(d[0].write_bytes_sec, 0u);      // vda wrote nothing: its 0 replaces sda's rate
    // vda going backwards leaves the rate sda gave.
    rig.stats(ds("sda", 2048 + 2048, 2048) + ds("vda", 0, 0));
    d = collect(1.0);
    EXPECT_EQ(d[0].read_bytes_sec, 1 * MiB);
    EXPECT_EQ(d[0].write_bytes_sec, 0u);
}

// A bind mount shows the device's rate as the first mount does, and the
// device is measured once.
TEST(Disks, EveryMountOfADeviceShowsItsRate) {
    DiskRig rig("/dev/sdb1 /a ext4 rw 0 0\n/dev/sdb1 /b ext4 rw 0 0\n");
    rig.stats(ds("sdb1", 0, 0));
    collect(1.0);
    rig.stats(ds("sdb1", 2048, 4096));
    std::vector<telvar_disk_t> d = collect(1.0);
    ASSERT_EQ(d.size(), 2u);
    for (const telvar_disk_t& m : d) {
        EXPECT_EQ(m.read_bytes_sec, 1 * MiB) << m.mount;
        EXPECT_EQ(m.write_bytes_sec, 2 * MiB) << m.mount;
    }
    rig.stats(ds("sdb1", 4096, 4096));
    d = collect(1.0);
    EXPECT_EQ(d[1].read_bytes_sec, 1 * MiB);
}

TEST(Disks, MissingDiskstatsLeavesRatesZero) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    telvar_set_error("before");
    std::vector<telvar_disk_t> d = collect(1.0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].read_bytes_sec, 0u);
    EXPECT_STREQ(telvar_last_error(), "before");
}

// Devices come and go (loop devices, hot-plugged disks); the counter table
// only keeps names the kernel still lists, so a new device always gets rates.
TEST(Disks, CounterTableForgetsDevicesTheKernelDropped) {
    DiskRig rig("");
    for (int i = 0; i < 200; ++i) {
        std::string dev = "d" + std::to_string(i);
        rig.mounts("/dev/" + dev + " /mnt/" + dev + " ext4 rw 0 0\n");
        rig.stats(ds(dev, 0, 0));
        collect(1.0);
        rig.stats(ds(dev, 2048, 0));
        std::vector<telvar_disk_t> d = collect(0.5);
        ASSERT_EQ(d.size(), 1u);
        ASSERT_EQ(d[0].read_bytes_sec, 2097152u) << dev;
    }
}

TEST(Disks, ADeviceBackAtItsMountStartsANewReading) {
    DiskRig rig("/dev/sda1 /a ext4 rw 0 0\n/dev/sdb1 /b ext4 rw 0 0\n");
    rig.stats(ds("sda1", 0, 0) + ds("sdb1", 0, 0));
    collect(1.0);
    // sdb1 unmounted, read directly meanwhile (64 MiB), mounted again: the
    // first row back has no reading to measure from, not 64 MiB in a second.
    rig.mounts("/dev/sda1 /a ext4 rw 0 0\n");
    collect(1.0);
    rig.stats(ds("sda1", 0, 0) + ds("sdb1", 131072, 0));
    collect(1.0);
    rig.mounts("/dev/sda1 /a ext4 rw 0 0\n/dev/sdb1 /b ext4 rw 0 0\n");
    EXPECT_EQ(find(collect(1.0), "/b")->read_bytes_sec, 0u);
    rig.stats(ds("sda1", 0, 0) + ds("sdb1", 131072 + 2048, 0));
    EXPECT_EQ(find(collect(1.0), "/b")->read_bytes_sec, 1 * MiB);
    // Gone from diskstats once: its old counters are forgotten, so the
    // reading after its return is a first sight.
    rig.stats(ds("sda1", 0, 0));
    collect(1.0);
    rig.stats(ds("sda1", 0, 0) + ds("sdb1", 4096, 0));
    EXPECT_EQ(find(collect(1.0), "/b")->read_bytes_sec, 0u);
    rig.stats(ds("sda1", 0, 0) + ds("sdb1", 6144, 0));
    EXPECT_EQ(find(collect(1.0), "/b")->read_bytes_sec, 1 * MiB);
}

TEST(Disks, RateSaturatesInsteadOfOverflowing) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    rig.stats(ds("sda1", 0, 0));
    collect(1.0);
    rig.stats(ds("sda1", 0, UINT64_MAX >> 9));
    EXPECT_EQ(collect(0.002)[0].write_bytes_sec, UINT64_MAX);
}

TEST(Disks, SerializesExactJson) {
    telvar_disk_t d[2];
    std::memset(d, 0, sizeof d);
    std::strcpy(d[0].name, "root");
    std::strcpy(d[0].mount, "/");
    std::strcpy(d[0].fs, "ext4");
    d[0].total = 4096000;
    d[0].used = 3072000;
    d[0].free = 1024000;
    d[0].read_bytes_sec = 2097152;
    d[0].write_bytes_sec = 18446744073709551615ull;
    std::strcpy(d[1].name, "sdb1");
    std::strcpy(d[1].mount, "/mnt/my \"disk\"\t\\");
    std::strcpy(d[1].fs, "xfs");
    tvtest::OwnedBuf b;
    serialize_disks(&b, d, 0);
    EXPECT_EQ(b.str(), "[]");
    strbuf_reset(&b);
    serialize_disks(&b, d, 2);
    EXPECT_EQ(b.str(),
              "[{\"name\":\"root\",\"mount\":\"/\",\"fs\":\"ext4\",\"total\":4096000,"
              "\"used\":3072000,\"free\":1024000,\"read_bytes_sec\":2097152,"
              "\"write_bytes_sec\":18446744073709551615},"
              "{\"name\":\"sdb1\",\"mount\":\"/mnt/my \\\"disk\\\"\\t\\\\\",\"fs\":\"xfs\","
              "\"total\":0,\"used\":0,\"free\":0,\"read_bytes_sec\":0,\"write_bytes_sec\":0}]");
}

int fake_no_interfaces(struct ifaddrs** out) {
    *out = nullptr;
    return 0;
}
void fake_free_nothing(struct ifaddrs*) {}

// Reading the CPU or the network in between restarts only their own clocks:
// the disk rate still covers the whole time since the disks were last read.
TEST(Disks, QueryRatesCoverTimeSinceTheLastDiskReading) {
    DiskRig rig("/dev/sda1 /data ext4 rw 0 0\n");
    rig.seam->getifaddrs = fake_no_interfaces;
    rig.seam->freeifaddrs = fake_free_nothing;
    rig.stats(ds("sda1", 1000, 0));
    telvar_disks();  // initialises the library and reads the disks twice
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    telvar_cpu();
    telvar_network();
    rig.stats(ds("sda1", 1000 + 2048, 0));
    nlohmann::ordered_json j = tvtest::parse_json(telvar_disks());
    ASSERT_EQ(j.size(), 1u);
    uint64_t rate = j[0]["read_bytes_sec"].get<uint64_t>();
    // 1 MiB over at least 0.5 s (and, generously, under 10 s).
    EXPECT_LE(rate, 2097152u);
    EXPECT_GE(rate, 1 * MiB / 10);
    telvar_cleanup();
}

}  // namespace
