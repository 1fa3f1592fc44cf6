// The metrics exposition on a fixture machine: the whole text in both
// formats against checked-in files, so a renamed metric, a lost label or a
// changed unit shows at once; and the refused format.
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/crew.h"
#include "process_fakes.h"
#include "test_support.h"
#include "telvar.h"

namespace {

using tvtest::read_text;

int fake_statvfs(const char* path, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_frsize = 4096;
    if (std::strcmp(path, "/") == 0) {
        st->f_blocks = 1000000, st->f_bfree = 400000, st->f_bavail = 350000;
        st->f_files = 65536, st->f_ffree = 60000;
    } else if (std::strcmp(path, "/srv/my data") == 0) {
        st->f_blocks = 2000, st->f_bfree = 1000, st->f_bavail = 1000;
    } else {
        return -1;
    }
    return 0;
}

int fake_gethostname(char* name, size_t len) {
    std::snprintf(name, len, "%s", "web-1");
    return 0;
}

int fake_uname(struct utsname* u) {
    std::memset(u, 0, sizeof *u);
    std::strcpy(u->release, "6.1.0-test");
    std::strcpy(u->machine, "x86_64");
    return 0;
}

int fake_sysinfo(struct sysinfo* info) {
    std::memset(info, 0, sizeof *info);
    info->uptime = 1000;
    return 0;
}

long fake_sysconf(int name) {
    if (name == _SC_CLK_TCK) return 100;
    if (name == _SC_PAGESIZE) return 4096;
    return sysconf(name);
}

// The wall clock stands at a fixed time; the monotonic clock runs.
int fake_clock(clockid_t id, struct timespec* t) {
    if (id != CLOCK_REALTIME) return clock_gettime(id, t);
    t->tv_sec = 1798983754;
    t->tv_nsec = 0;
    return 0;
}

int fake_adjtimex(struct timex* t) {
    t->maxerror = 16000000;
    t->esterror = 16000000;
    t->status = STA_UNSYNC;
    t->constant = 2;
    t->tick = 10000;
    return TIME_ERROR;
}

class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        seam->statvfs = fake_statvfs;
        seam->gethostname = fake_gethostname;
        seam->uname = fake_uname;
        seam->sysinfo = fake_sysinfo;
        seam->sysconf = fake_sysconf;
        seam->clock_gettime = fake_clock;
        seam->adjtimex = fake_adjtimex;
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) saved_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        telvar_cleanup();
    }
    void TearDown() override {
        telvar_cleanup();
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string saved_tz_;
    tvtest::SysSeam seam;
    tvtest::FixtureRoot root{"metrics_machine"};
};

}  // namespace

TEST_F(Metrics, PrometheusTextOfTheFixtureMachine) {
    EXPECT_EQ(telvar_metrics(0), read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.prom"));
}

TEST_F(Metrics, OpenMetricsOfTheFixtureMachine) {
    EXPECT_EQ(telvar_metrics(1), read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.om"));
}

TEST_F(Metrics, PrometheusTextWithTheNodeExportersNames) {
    EXPECT_EQ(telvar_metrics(2), read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.node.prom"));
}

// The areas are written side by side and joined in their order: the text
// is the same on the caller alone and with helpers, in the first exposition
// and in the next ones, which read ahead the files the last one shared.
TEST_F(Metrics, TheSameTextWhicheverThreadsWriteIt) {
    const std::string expected[] = {
        read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.prom"),
        read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.om"),
        read_text(std::string(TELVAR_FIXTURES) + "/metrics_machine.node.prom")};
    std::string node_open_metrics;
    for (int helpers : {0, 3, -1}) {
        tv::crew_set_size(helpers);
        for (int round = 0; round < 3; ++round) {
            for (int32_t format = 0; format < 3; ++format)
                EXPECT_EQ(telvar_metrics(format), expected[format])
                    << "format " << format << ", helpers " << helpers << ", round " << round;
            const std::string om = telvar_metrics(3);
            if (node_open_metrics.empty()) node_open_metrics = om;
            EXPECT_EQ(om, node_open_metrics) << "helpers " << helpers << ", round " << round;
        }
    }
    tv::crew_set_size(-1);
    EXPECT_NE(node_open_metrics.find("# EOF\n"), std::string::npos);
}

TEST_F(Metrics, UnknownFormatGivesEmptyTextAndAMessage) {
    for (int32_t format : {4, -1, 99}) {
        EXPECT_STREQ(telvar_metrics(format), "");
        EXPECT_EQ(std::string(telvar_last_error()), "Unknown metrics format: " + std::to_string(format));
    }
}

// Writes the two expected files anew from the library's output; run by hand
// (--gtest_also_run_disabled_tests) after a deliberate change, then review
// the difference before committing it.
// The samples of the processes family, one "state count" per line.
std::string state_samples(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    const std::string head = "telvar_processes{state=\"";
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0) {
            size_t end = line.find('"', head.size());
            out += line.substr(head.size(), end - head.size()) + line.substr(end + 2) + "\n";
        }
    return out;
}

// A walk of every process in the last two seconds has counted the states: the
// exposition takes them from it, and reads the stat lines itself otherwise.
TEST_F(Metrics, ProcessStatesFromAWalkOfTheLastTwoSecondsElseFromTheStatLines) {
    tvtest::TempTree tree;
    tree.write("/proc/stat", "cpu  1 0 1 1 0 0 0 0\n");
    tree.write("/proc/1/stat", procfake::stat_text(1, "init", 'S', 0, 1, 1, 1, 5, 10));
    tree.write("/proc/7/stat", procfake::stat_text(7, "job", 'R', 1, 1, 1, 1, 6, 10));
    telvar_processes(0, 0);
    tree.write("/proc/7/stat", procfake::stat_text(7, "job", 'Z', 1, 1, 1, 1, 6, 0));
    tree.write("/proc/9/stat", "9 (odd) ? 1");
    const std::string walked =
        "running 1\nsleeping 1\ndisk sleep 0\nstopped 0\ntracing stop 0\nzombie 0\n"
        "dead 0\nidle 0\nunknown 0\n";
    EXPECT_EQ(state_samples(telvar_metrics(0)), walked);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(state_samples(telvar_metrics(0)),
              "running 0\nsleeping 1\ndisk sleep 0\nstopped 0\ntracing stop 0\nzombie 1\n"
              "dead 0\nidle 0\nunknown 1\n");
}

TEST_F(Metrics, DISABLED_WriteExpectedFiles) {
    std::ofstream(std::string(TELVAR_FIXTURES) + "/metrics_machine.prom") << telvar_metrics(0);
    std::ofstream(std::string(TELVAR_FIXTURES) + "/metrics_machine.om") << telvar_metrics(1);
    std::ofstream(std::string(TELVAR_FIXTURES) + "/metrics_machine.node.prom") << telvar_metrics(2);
}
