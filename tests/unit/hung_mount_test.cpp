// A mount whose statvfs never returns (a network file system whose server
// went away): the queries leave it out after a bounded wait, ask it nothing
// more while it hangs, and show it again once it answers.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "telvar.h"
#include "test_support.h"

namespace {

constexpr const char* kHung = "/net/share";

// The hung mount blocks until released; every other path answers at once.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_released;
int g_hung_calls;

int hanging_statvfs(const char* path, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_frsize = 1024;
    st->f_blocks = 100;
    st->f_bfree = 40;
    st->f_bavail = 30;
    if (std::strcmp(path, kHung) == 0) {
        std::unique_lock lock(g_mu);
        ++g_hung_calls;
        g_cv.wait(lock, [] { return g_released; });
    }
    return 0;
}

void release_hung() {
    std::lock_guard lock(g_mu);
    g_released = true;
    g_cv.notify_all();
}

int hung_calls() {
    std::lock_guard lock(g_mu);
    return g_hung_calls;
}

std::string entry(const char* device, const char* mount, const char* fs) {
    return std::string("{\"device\":\"") + device + "\",\"mount\":\"" + mount + "\",\"fs\":\"" + fs +
           "\",\"read_only\":false,\"total\":102400,\"used\":61440,\"free\":30720,\"percent\":67.00,"
           "\"inodes_total\":0,\"inodes_used\":0,\"inodes_free\":0,\"inodes_percent\":null,"
           "\"block_device\":null}";
}

class HungMount : public ::testing::Test {
protected:
    void SetUp() override {
        g_released = false;
        g_hung_calls = 0;
        tree_.write("/proc/self/mountinfo",
                    "21 1 0:30 / / rw - tmpfs rootfs rw\n"
                    "40 21 0:52 / /net/share rw - nfs4 server:/share rw\n");
        tree_.write("/proc/mounts", "rootfs / tmpfs rw 0 0\nserver:/share /net/share nfs4 rw 0 0\n");
        seam_->statvfs = hanging_statvfs;
        // Long enough that a mount which answers is never taken for stuck,
        // even under valgrind.
        seam_->statvfs_timeout_ms = 300;
        telvar_init();
    }
    void TearDown() override {
        release_hung();
        telvar_cleanup();
    }
    tvtest::TempTree tree_;
    tvtest::SysSeam seam_;
};

TEST_F(HungMount, LeftOutThenAskedNothingUntilItAnswers) {
    const std::string root_only = "[" + entry("rootfs", "/", "tmpfs") + "]";
    telvar_set_error("%s", "");
    EXPECT_EQ(telvar_filesystems(), root_only);
    EXPECT_STREQ(telvar_last_error(), "Mount point not answering: /net/share");
    // Remembered as stuck: the next queries skip it without waiting.
    EXPECT_EQ(telvar_filesystems(), root_only);
    nlohmann::json disks = tvtest::parse_json(telvar_disks());
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]["mount"], "/");
    EXPECT_EQ(hung_calls(), 1);

    // The server is back: once the stuck call returns, the mount shows again.
    release_hung();
    const std::string both = "[" + entry("rootfs", "/", "tmpfs") + "," +
                             entry("server:/share", "/net/share", "nfs4") + "]";
    std::string got;
    for (int i = 0; i < 500 && got != both; ++i) {
        got = telvar_filesystems();
        if (got != both) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, both);
    EXPECT_EQ(tvtest::parse_json(telvar_disks()).size(), 2u);
}

// Cleanup does not wait for a stuck worker, and other queries go on while a
// mount hangs: the library mutex is held only for the bounded wait.
TEST_F(HungMount, CleanupAndOtherQueriesDoNotWaitForIt) {
    EXPECT_EQ(tvtest::parse_json(telvar_filesystems()).size(), 1u);
    telvar_cleanup();
    telvar_init();
    EXPECT_EQ(tvtest::parse_json(telvar_filesystems()).size(), 1u);
    // The first worker still hangs; the new library state asks again once.
    EXPECT_EQ(hung_calls(), 2);
    std::thread other([] { EXPECT_TRUE(tvtest::is_valid_json(telvar_load())); });
    other.join();
}

// An exposition measures the mounts several at once: the ones that answer
// are there, the hung one is marked as failed under the node exporter's
// names, left out under telvar's, and not asked again while it hangs.
TEST_F(HungMount, TheExpositionMeasuresTheOthersAndMarksTheHungOne) {
    const char* mounts =
        "rootfs / tmpfs rw 0 0\nserver:/share /net/share nfs4 rw 0 0\n/dev/sda1 /home ext4 rw 0 0\n";
    tree_.write("/proc/1/mounts", mounts);
    tree_.write("/proc/self/mountinfo",
                "21 1 0:30 / / rw - tmpfs rootfs rw\n"
                "40 21 0:52 / /net/share rw - nfs4 server:/share rw\n"
                "41 21 8:1 / /home rw - ext4 /dev/sda1 rw\n");
    const std::string node = telvar_metrics(2);
    for (const char* line :
         {"node_filesystem_size_bytes{device=\"rootfs\",fstype=\"tmpfs\",mountpoint=\"/\"} 102400\n",
          "node_filesystem_size_bytes{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/home\"} 102400\n",
          "node_filesystem_device_error{device=\"server:/share\",fstype=\"nfs4\",mountpoint=\"/net/share\"} 1\n",
          "node_filesystem_device_error{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/home\"} 0\n"})
        EXPECT_NE(node.find(line), std::string::npos) << line;
    EXPECT_EQ(node.find("node_filesystem_size_bytes{device=\"server:/share\""), std::string::npos);
    const std::string own = telvar_metrics(0);
    EXPECT_NE(own.find("telvar_filesystem_avail_bytes{device=\"/dev/sda1\",mountpoint=\"/home\","
                       "fstype=\"ext4\"} 30720\n"),
              std::string::npos);
    EXPECT_EQ(own.find("telvar_filesystem_size_bytes{device=\"server:/share\""), std::string::npos);
    EXPECT_EQ(hung_calls(), 1);
}

}  // namespace
