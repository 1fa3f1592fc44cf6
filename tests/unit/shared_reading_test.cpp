// The readings an exposition's areas share: the same lines and texts as the
// file gives, one reading per scope, and a fresh one in the next scope.
#include "core/shared_reading.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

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

}  // namespace
