// The server's cgroup filter on literal input: which paths it takes, and
// which lines of /proc/PID/cgroup place a process in a cgroup.
#include <gtest/gtest.h>

#include <string>

#include "serve/cgroup_filter.h"

using namespace telvar_serve;

TEST(CgroupFilter, TakesOnlyPathsAsTheKernelWritesThem) {
    for (const char* good : {"/", "/a", "/system.slice/ssh.service", "/a b/c:d", "/..a/b.."})
        EXPECT_TRUE(is_cgroup_path(good)) << good;
    for (const char* bad : {"", "a", "a/b", "//", "/a/", "/a//b", "/.", "/..", "/a/../b", "/a/./b"})
        EXPECT_FALSE(is_cgroup_path(bad)) << bad;
    EXPECT_TRUE(is_cgroup_path("/" + std::string(4094, 'a')));
    EXPECT_FALSE(is_cgroup_path("/" + std::string(4095, 'a')));
}

TEST(CgroupFilter, PlacesAProcessByTheHierarchiesTheListWalks) {
    const struct {
        const char* file;
        const char* path;
        bool in;
    } cases[] = {
        {"0::/app/web\n", "/app", true},
        {"0::/app/web\n", "/app/web", true},
        {"0::/app/web\n", "/app/web/inner", false},
        {"0::/application\n", "/app", false},  // a prefix of a name is no parent
        {"0::/\n", "/", true},
        {"", "/", false},
        {"4:memory:/docker/abc\n1:name=systemd:/other\n", "/docker", true},
        {"4:memory:/docker/abc\n1:name=systemd:/other\n", "/other", false},  // not walked
        {"3:cpu,cpuacct:/x\n", "/x", true},
        {"7:pids:/p\n8:blkio:/b\n", "/b", true},
        {"5:devices:/y\n6:freezer:/y\n", "/y", false},
        {"0::/a:b/c", "/a:b", true},  // colons inside the path, no newline at the end
        {"garbage\n0::/z\n", "/z", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(places_in_cgroup(c.file, c.path), c.in) << c.file << " in " << c.path;
}

TEST(CgroupFilter, ListedOnlyByAWholePath) {
    const std::string rows = R"([{"path":"/","processes":3},{"path":"/a\"b","processes":0}])";
    EXPECT_TRUE(lists_cgroup(rows, "/"));
    EXPECT_TRUE(lists_cgroup(rows, "/a\"b"));
    EXPECT_FALSE(lists_cgroup(rows, "/a"));
    EXPECT_FALSE(lists_cgroup("not json", "/"));
    EXPECT_FALSE(lists_cgroup("{}", "/"));
}
