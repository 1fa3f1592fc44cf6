#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "collectors/filesystems.h"
#include "telvar.h"
#include "test_support.h"

namespace {

// statvfs stand-in: figures per path; a path without figures fails (ENOENT).
std::map<std::string, struct statvfs> g_space;
// Paths in call order, refused ones included. SpaceSeam empties the list, so it covers the calls
// made since the latest seam was built.
std::vector<std::string> g_asked;

// The path is recorded before the lookup, which is why /gone appears in g_asked although it has no
// figures and yields no entry in the document.
int fake_statvfs(const char* path, struct statvfs* st) {
    g_asked.emplace_back(path);
    auto it = g_space.find(path);
    if (it == g_space.end()) {
        errno = ENOENT;
        return -1;
    }
    *st = it->second;
    return 0;
}

struct statvfs space(unsigned long frsize, uint64_t blocks, uint64_t bfree, uint64_t bavail,
                     uint64_t files, uint64_t ffree) {
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    // The block size stays at 4096 whatever frsize is, so a collector that multiplied by the wrong
    // field would show. For /data, 2000 blocks of 512 bytes must give 1024000, not 8192000.
    st.f_bsize = 4096;
    st.f_frsize = frsize;
    st.f_blocks = blocks;
    st.f_bfree = bfree;
    st.f_bavail = bavail;
    st.f_files = files;
    st.f_ffree = ffree;
    return st;
}

struct SpaceSeam {
    tvtest::SysSeam seam;
    explicit SpaceSeam(std::map<std::string, struct statvfs> figures) {
        g_space = std::move(figures);
        g_asked.clear();
        seam->statvfs = fake_statvfs;
        tv::filesystems_release();
    }
    ~SpaceSeam() { tv::filesystems_release(); }
};

// Uses a fresh buffer for each call, so the text holds one document and no flag from an earlier
// run.
std::string document() {
    tvtest::OwnedBuf b;
    tv::write_filesystems(&b);
    return b.str();
}

// Pseudo file systems, a file system without blocks, one statvfs refuses and
// malformed lines are left out; a bind mount shows once per mount point, a
// mount point mounted over shows the top one; escapes are decoded.
TEST(Filesystems, EveryFileSystemOnAFixtureMachine) {
    tvtest::FixtureRoot root("fs_mounts");
    // The table decides which mounts survive: /gone has no entry and is refused, and /empty is
    // answered but has zero blocks.
    SpaceSeam seam({
        {"/", space(4096, 1000, 300, 250, 100, 75)},
        {"/run", space(4096, 407528, 407300, 407300, 407528, 406800)},
        {"/mnt/my disk", space(16384, 3, 2, 2, 0, 0)},
        {"/srv/photos", space(16384, 3, 2, 2, 0, 0)},
        {"/data", space(512, 2000, 1000, 1000, 64, 0)},
        {"/empty", space(4096, 0, 0, 0, 0, 0)},
        {"/mnt/tab\tand\\slash", space(1024, 10, 10, 10, 0, 0)},
    });
    // For / the used size is (1000 - 300) * 4096 = 2867200, and the percentage is 700 / (700 +
    // 250) = 73.7, rounded up to 74. On /run 228 of 407528 blocks are used, far below one percent,
    // yet rounding up gives 1.00. The vfat mounts have no inodes, so their inode percentage is
    // null rather than zero.
    EXPECT_EQ(document(),
              R"([{"device":"/dev/sda1","mount":"/","fs":"ext4","read_only":false,)"
              R"("total":4096000,"used":2867200,"free":1024000,"percent":74.00,)"
              R"("inodes_total":100,"inodes_used":25,"inodes_free":75,"inodes_percent":25.00,)"
              R"("block_device":"sda1"},)"
              R"({"device":"tmpfs","mount":"/run","fs":"tmpfs","read_only":false,)"
              R"("total":1669234688,"used":933888,"free":1668300800,"percent":1.00,)"
              R"("inodes_total":407528,"inodes_used":728,"inodes_free":406800,)"
              R"("inodes_percent":1.00,"block_device":null},)"
              R"({"device":"/dev/sda2","mount":"/mnt/my disk","fs":"vfat","read_only":true,)"
              R"("total":49152,"used":16384,"free":32768,"percent":34.00,"inodes_total":0,)"
              R"("inodes_used":0,"inodes_free":0,"inodes_percent":null,"block_device":"sda2"},)"
              R"({"device":"/dev/sda2","mount":"/srv/photos","fs":"vfat","read_only":true,)"
              R"("total":49152,"used":16384,"free":32768,"percent":34.00,"inodes_total":0,)"
              R"("inodes_used":0,"inodes_free":0,"inodes_percent":null,"block_device":"sda2"},)"
              R"({"device":"/dev/mapper/vg-data","mount":"/data","fs":"xfs","read_only":false,)"
              R"("total":1024000,"used":512000,"free":512000,"percent":50.00,)"
              R"("inodes_total":64,"inodes_used":64,"inodes_free":0,"inodes_percent":100.00,)"
              R"("block_device":null},)"
              R"({"device":"user@host:/home","mount":"/mnt/tab\tand\\slash","fs":"fuse.sshfs",)"
              R"("read_only":false,"total":10240,"used":0,"free":10240,"percent":0.00,)"
              R"("inodes_total":0,"inodes_used":0,"inodes_free":0,"inodes_percent":null,)"
              R"("block_device":null}])");
    // Each mount point is measured once, the covered /data not at all.
    EXPECT_EQ(g_asked, (std::vector<std::string>{"/", "/run", "/mnt/my disk", "/srv/photos",
                                                 "/data", "/empty", "/gone",
                                                 "/mnt/tab\tand\\slash"}));
}

// df's Use%: used ÷ (used + available) rounded up to a whole percent.
TEST(Filesystems, PercentAsDfPrintsIt) {
    struct row {
        uint64_t blocks, bfree, bavail, files, ffree;
        const char* percent;
        const char* inodes_percent;
    };
    // Worked from the rows: 100 blocks with 5 free and 0 available give 95 / (95 + 0) = 100, while
    // 100 free and 0 available would divide 0 by 0 and give null. Inodes follow the same rounding,
    // so 1 used of 3 gives 34.
    const row rows[] = {
        {1000, 300, 250, 100, 75, "74.00", "25.00"},
        {200, 100, 100, 10, 5, "50.00", "50.00"},      // exact halves stay
        {3, 2, 2, 3, 2, "34.00", "34.00"},             // 33.3 rounds up
        {100, 0, 0, 10, 0, "100.00", "100.00"},        // full
        {100, 100, 90, 1, 1, "0.00", "0.00"},          // nothing used
        {100, 100, 0, 0, 0, "null", "null"},           // all reserved: df prints "-"
        {100, 5, 0, 0, 0, "100.00", "null"},           // only the reserve left
        {100, 150, 150, 0, 0, "0.00", "null"},         // a free count above the size
        {1ull << 60, 0, 0, 0, 0, "100.00", "null"},    // used × 100 beyond 64 bits
        {1ull << 60, 1ull << 59, 1ull << 59, 0, 0, "50.00", "null"},
    };
    tvtest::TempTree tree;
    tree.write("/proc/self/mountinfo", "28 1 8:1 / /m rw - ext4 /dev/sda1 rw\n");
    for (const row& r : rows) {
        // A fragment size of 1 makes the block counts byte counts. The seam is rebuilt for each
        // row, which replaces the figures of the row before.
        SpaceSeam seam({{"/m", space(1, r.blocks, r.bfree, r.bavail, r.files, r.ffree)}});
        nlohmann::ordered_json j = tvtest::parse_json(document());
        ASSERT_EQ(j.size(), 1u);
        // Both sides are parsed and dumped again, so numbers compare by value and a null result
        // can be checked with the same line.
        EXPECT_EQ(j[0]["percent"].dump(), nlohmann::json::parse(r.percent).dump())
            << r.blocks << " " << r.bfree << " " << r.bavail;
        EXPECT_EQ(j[0]["inodes_percent"].dump(), nlohmann::json::parse(r.inodes_percent).dump())
            << r.files << " " << r.ffree;
    }
}

// An option list longer than a read piece (overlay's layers) does not turn
// its rest into lines of their own.
TEST(Filesystems, LongLines) {
    tvtest::TempTree tree;
    std::string layers(20000, 'l');
    // The tail of the long line looks like a separator followed by a type and a device. Taking it
    // for the real one would report ext4 on /x instead of overlay.
    tree.write("/proc/self/mountinfo",
               "40 1 0:50 / / rw - overlay overlay rw,lowerdir=" + layers + " - ext4 /x rw\n"
               "41 40 0:51 / /scratch rw - tmpfs tmpfs rw\n");
    SpaceSeam seam({{"/", space(4096, 10, 5, 5, 10, 5)}, {"/scratch", space(4096, 10, 10, 10, 10, 9)}});
    nlohmann::ordered_json j = tvtest::parse_json(document());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["device"], "overlay");
    EXPECT_EQ(j[0]["fs"], "overlay");
    EXPECT_EQ(j[1]["mount"], "/scratch");
    EXPECT_EQ(g_asked, (std::vector<std::string>{"/", "/scratch"}));
}

// No cap: every one of many mounts, each mount point once.
TEST(Filesystems, ManyMounts) {
    tvtest::TempTree tree;
    std::string table;
    std::map<std::string, struct statvfs> figures;
    // Each mount gets its own size, 100 + i blocks, so a mixed-up entry shows. The last one has
    // 100 + 499 = 599 blocks of 4096 bytes.
    for (int i = 0; i < 500; ++i) {
        std::string m = "/srv/m" + std::to_string(i);
        table += std::to_string(100 + i) + " 1 0:" + std::to_string(60 + i) + " / " + m +
                 " rw - tmpfs tmpfs rw\n";
        figures[m] = space(4096, 100 + i, 50, 50, 10, 5);
    }
    tree.write("/proc/self/mountinfo", table);
    SpaceSeam seam(figures);
    nlohmann::ordered_json j = tvtest::parse_json(document());
    ASSERT_EQ(j.size(), 500u);
    EXPECT_EQ(j[499]["mount"], "/srv/m499");
    EXPECT_EQ(j[499]["total"], 599 * 4096);
}

// Tables that cannot grow: no list with mounts missing, the fallback instead.
TEST(Filesystems, TablesThatCannotGrow) {
    tvtest::FixtureRoot root("fs_mounts");
    SpaceSeam seam({{"/", space(4096, 1000, 300, 250, 100, 75)}});
    // The output buffer starts large, so that the growth refused below is the collector's own and
    // not that of the text.
    tvtest::OwnedBuf b(1 << 16);
    std::string none;
    {
        tvtest::GrowthLimit limit(0);
        tv::write_filesystems(&b);
        none = strbuf_text_or(&b, "[]");
        EXPECT_TRUE(b.b.cut);
    }
    EXPECT_EQ(none, "[]");
    // The failed run left the buffer marked as cut, so it is reset before the same buffer is used
    // again. The second run then finds the one mount that has figures.
    strbuf_reset(&b);
    tv::write_filesystems(&b);
    EXPECT_EQ(tvtest::parse_json(b.str()).size(), 1u);
}

TEST(Filesystems, MissingMountTable) {
    tvtest::TempTree tree;
    SpaceSeam seam({});
    // An older error is set first, so the check below proves that the failed open replaced it.
    telvar_set_error("before");
    EXPECT_EQ(document(), "[]");
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/self/mountinfo");
    // Through the library the fallback is the same.
    tvtest::FixtureRoot none("no_such_fixture");
    EXPECT_STREQ(telvar_filesystems(), "[]");
    telvar_cleanup();
}

}  // namespace
