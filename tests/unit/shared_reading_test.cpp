// The readings an exposition's areas share: the same lines and texts as the
// file gives, one reading per scope, and a fresh one in the next scope.
#include "core/shared_reading.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/bounded_statvfs.h"
#include "test_support.h"

namespace {

using tvtest::TempTree;

std::vector<std::string> pieces(tv::io::LineReader& r, size_t cap) {
    std::vector<std::string> out;
    char line[64];
    while (r.next(line, cap)) out.push_back(line);
    return out;
}

// A line longer than the piece, an empty line, a last line without newline.
TEST(SharedReadings, LinesArePiecedAsTheFileIs) {
    TempTree tree;
    const std::string text = "MemTotal: 1 kB\nabcdefghijklmnopqrstuvwxyz\n\nlast";
    tree.write("/proc/meminfo", text);
    const std::vector<std::string> expected = {"MemTota", "l: 1 kB", "\n",      "abcdefg", "hijklmn",
                                               "opqrstu", "vwxyz\n", "\n", "last"};
    tv::io::LineReader direct("/proc/meminfo");
    EXPECT_EQ(pieces(direct, 8), expected);
    tv::SharedReadings scope;
    for (int reader = 0; reader < 2; ++reader) {
        tv::io::LineReader shared = tv::shared_lines("/proc/meminfo");
        ASSERT_TRUE(shared.ok());
        EXPECT_EQ(pieces(shared, 8), expected);
    }
    char buf[6];
    EXPECT_EQ(tv::shared_read("/proc/meminfo", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "MemTo");
    tv::shared_readings_release();
}

TEST(SharedReadings, OneReadingPerScopeAndAFreshOneInTheNext) {
    TempTree tree;
    char buf[16];
    tree.write("/proc/stat", "ctxt 1\n");
    {
        tv::SharedReadings scope;
        EXPECT_EQ(tv::shared_read("/proc/stat", buf, sizeof buf), 7);
        tree.write("/proc/stat", "ctxt 22\n");
        EXPECT_EQ(tv::shared_read("/proc/stat", buf, sizeof buf), 7);
        EXPECT_STREQ(buf, "ctxt 1\n");
    }
    // Outside a scope each reader reads the file.
    EXPECT_EQ(tv::shared_read("/proc/stat", buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "ctxt 22\n");
    tree.write("/proc/stat", "ctxt 333\n");
    tv::SharedReadings scope;
    EXPECT_EQ(tv::shared_read("/proc/stat", buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "ctxt 333\n");
    // A file that does not open answers as read_file does, in a scope too.
    EXPECT_EQ(tv::shared_read("/proc/none", buf, sizeof buf), -ENOENT);
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(tv::shared_lines("/proc/none").ok());
    tv::shared_readings_release();
}

// The next scope reads ahead what the last one read, afresh: a file that
// changed in between is read as it is now, and one no area asks for again
// costs nothing but its reading.
TEST(SharedReadings, ReadingAheadTakesTheLastScopesFilesAsTheyAreNow) {
    TempTree tree;
    char buf[16];
    tree.write("/proc/stat", "ctxt 1\n");
    tree.write("/proc/vmstat", "pgpgin 5\n");
    {
        tv::SharedReadings scope;
        EXPECT_EQ(tv::shared_readings_expected(), 0u);
        tv::shared_read("/proc/stat", buf, sizeof buf);
        tv::shared_read("/proc/vmstat", buf, sizeof buf);
        tv::shared_read("/proc/none", buf, sizeof buf);
    }
    tree.write("/proc/stat", "ctxt 22\n");
    {
        tv::SharedReadings scope;
        ASSERT_EQ(tv::shared_readings_expected(), 3u);
        for (size_t i = 0; i < 3; ++i) tv::shared_read_ahead(i);
        tree.write("/proc/stat", "ctxt 333\n");
        // The reading ahead is the scope's reading.
        EXPECT_EQ(tv::shared_read("/proc/stat", buf, sizeof buf), 8);
        EXPECT_STREQ(buf, "ctxt 22\n");
        EXPECT_EQ(tv::shared_read("/proc/none", buf, sizeof buf), -ENOENT);
        // Past the count: nothing.
        tv::shared_read_ahead(3);
    }
    {
        tv::SharedReadings scope;
        // The files this scope's readers and its reading ahead took.
        EXPECT_EQ(tv::shared_readings_expected(), 3u);
    }
    tv::shared_readings_release();
}

// Readers on several threads at once get one reading of each file: the
// first reads it, the others wait for its text.
TEST(SharedReadings, ThreadsOfOneScopeShareEachReading) {
    TempTree tree;
    constexpr int kFiles = 40, kThreads = 6;
    for (int f = 0; f < kFiles; ++f)
        tree.write("/proc/f" + std::to_string(f), "text " + std::to_string(f) + "\n");
    tv::SharedReadings scope;
    std::vector<std::thread> readers;
    std::vector<std::vector<std::string>> seen(kThreads);
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([t, &seen] {
            char buf[32];
            for (int f = 0; f < kFiles; ++f) {
                const std::string path = "/proc/f" + std::to_string((f + t * 7) % kFiles);
                tv::shared_read(path.c_str(), buf, sizeof buf);
                seen[t].push_back(path + ":" + buf);
            }
        });
    for (auto& r : readers) r.join();
    // Rewritten now: every later reader in the scope still gets the first text.
    for (int f = 0; f < kFiles; ++f) tree.write("/proc/f" + std::to_string(f), "changed\n");
    char buf[32];
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = "/proc/f" + std::to_string(f);
        tv::shared_read(path.c_str(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf), "text " + std::to_string(f) + "\n");
    }
    for (int t = 0; t < kThreads; ++t)
        for (const std::string& s : seen[t]) {
            const size_t colon = s.find(':');
            EXPECT_EQ(s.substr(colon + 1), "text " + s.substr(7, colon - 7) + "\n") << s;
        }
    tv::shared_readings_release();
}

std::atomic<int> g_statvfs_calls;

int counting_statvfs(const char* path, struct statvfs* st) {
    ++g_statvfs_calls;
    std::memset(st, 0, sizeof *st);
    st->f_blocks = std::strlen(path);
    return std::strcmp(path, "/gone") == 0 ? (errno = ENOENT, -1) : 0;
}

// A scope measures each mount once: the second area that asks gets the
// first one's answer, a failure too; outside a scope every ask measures.
TEST(SharedReadings, EachMountIsMeasuredOncePerScope) {
    tvtest::SysSeam seam;
    seam->statvfs = counting_statvfs;
    g_statvfs_calls = 0;
    const char* paths[] = {"/", "/home", "/gone"};
    struct statvfs st[3];
    int rc[3], err[3];
    {
        tv::SharedReadings scope;
        tv::shared_statvfs_each(paths, 2, st, rc, err);
        EXPECT_EQ(g_statvfs_calls, 2);
        tv::shared_statvfs_each(paths, 3, st, rc, err);
        EXPECT_EQ(g_statvfs_calls, 3);
        EXPECT_EQ(st[1].f_blocks, 5u);
        EXPECT_EQ(rc[0], 0);
        EXPECT_EQ(rc[2], -1);
        EXPECT_EQ(err[2], ENOENT);
        tv::shared_statvfs_each(paths + 2, 1, st, rc, err);
        EXPECT_EQ(g_statvfs_calls, 3);
        EXPECT_EQ(rc[0], -1);
        EXPECT_EQ(err[0], ENOENT);
    }
    tv::shared_statvfs_each(paths, 3, st, rc, err);
    tv::shared_statvfs_each(paths, 3, st, rc, err);
    EXPECT_EQ(g_statvfs_calls, 9);
    {
        // A new scope measures afresh.
        tv::SharedReadings scope;
        tv::shared_statvfs_each(paths, 1, st, rc, err);
        EXPECT_EQ(g_statvfs_calls, 10);
    }
    tv::shared_readings_release();
    tv::io::bounded_statvfs_release();
}

}  // namespace
