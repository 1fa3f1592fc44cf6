// Signals by pid and start ticks on real processes: the same process gets
// them, a process that took over an ended one's pid never does, in a pid
// namespace of the test's own where the pid is reused on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "io/sys.h"
#include "live/children.h"
#include "telvar.h"

namespace {

using livetest::Child;
using std::string;

// Parses with exceptions turned off, so a reply that is not JSON becomes a discarded value and
// fails is_object. That, and a start_ticks that is not a number, both give 0, which callers take
// as "no reading".
uint64_t ticks_of(pid_t pid) {
    auto doc = nlohmann::json::parse(telvar_process(pid), nullptr, false);
    return doc.is_object() && doc["start_ticks"].is_number() ? doc["start_ticks"].get<uint64_t>()
                                                             : 0;
}

// Spells out the refusal for a pid whose start ticks differ, so the tests can compare the whole
// message, both numbers included.
string not_the_one(pid_t pid, uint64_t ticks) {
    return "Process " + std::to_string(pid) + " is not the one that started at " +
           std::to_string(ticks);
}

TEST(SignalLive, TheSameProcessGetsTheSignalAndZeroOnlyChecks) {
    Child child([] { return true; }, {});
    uint64_t ticks = ticks_of(child.pid());
    // The ticks the library reports must equal those in the stat line, since the later calls pass
    // them back as the process's identity.
    ASSERT_EQ(ticks, livetest::stat_start_ticks(child.pid()));
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks, 0), 0);
    EXPECT_TRUE(child.alive());  // 0 sent nothing
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks, SIGTERM), 0);
    int status = child.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(SignalLive, OtherStartTicksAreRefused) {
    Child child([] { return true; }, {});
    uint64_t ticks = ticks_of(child.pid());
    // One tick either side shows the match is exact, and 0 shows that a missing start time does
    // not act as a wildcard. Signal 0 goes through the same check as SIGKILL.
    for (uint64_t wrong : {ticks + 1, ticks - 1, uint64_t{0}}) {
        for (int sig : {SIGKILL, 0}) {
            // Both signals expect the same text for one wrong value, so the message is overwritten
            // first; otherwise the second call could pass on what the first one left behind.
            telvar_set_error("before");
            EXPECT_EQ(telvar_signal_process(child.pid(), wrong, sig), -1);
            EXPECT_EQ(string(telvar_last_error()), not_the_one(child.pid(), wrong));
        }
    }
    EXPECT_TRUE(child.alive());
}

TEST(SignalLive, BadArgumentsAndEndedProcesses) {
    Child child([] { return true; }, {});
    uint64_t ticks = ticks_of(child.pid());
    pid_t ended;
    uint64_t ended_ticks;
    {
        // The ticks are read while this process still runs, then it is killed and reaped. The pair
        // was right once, so the refusals below come from the process being gone and not from a
        // wrong number.
        Child gone([] { return true; }, {});
        ended = gone.pid();
        ended_ticks = ticks_of(ended);
        kill(ended, SIGKILL);
        gone.reap();
    }
    struct Case {
        pid_t pid;
        uint64_t ticks;
        int sig;
        string message;
    };
    // The bad signals go with a live pid and its right ticks, so only the signal can be at fault;
    // 65 is one past Linux's highest, 64. Pids 0 and -1 matter because plain kill would take them
    // as the caller's process group and as every process it may signal.
    const Case cases[] = {
        {child.pid(), ticks, -1, "Invalid signal: -1"},
        {child.pid(), ticks, 65, "Invalid signal: 65"},
        {child.pid(), ticks, 1000, "Invalid signal: 1000"},
        {0, 0, SIGTERM, "No such process: 0"},
        {-1, 0, SIGKILL, "No such process: -1"},
        {ended, ended_ticks, 0, "No such process: " + std::to_string(ended)},
        {ended, ended_ticks, SIGKILL, "No such process: " + std::to_string(ended)},
    };
    for (const Case& c : cases) {
        telvar_set_error("before");
        EXPECT_EQ(telvar_signal_process(c.pid, c.ticks, c.sig), -1) << c.message;
        EXPECT_EQ(string(telvar_last_error()), c.message);
    }
    EXPECT_TRUE(child.alive());
}

// Another thread of a process is not a process of its own.
TEST(SignalLive, AThreadIdIsNoProcess) {
    // Zero means the thread has not published its id yet. The thread then stays alive until done
    // is set, so the id is valid during the checks.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!done) usleep(1000);
    });
    while (tid == 0) usleep(1000);
    uint64_t ticks = livetest::stat_start_ticks(tid);
    // The ticks are the thread's own, so the expected answer is "No such process" and not the
    // message about another start.
    EXPECT_EQ(telvar_signal_process(tid, ticks, 0), -1);
    EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(tid.load()));
    // Reached even when a check above fails, because EXPECT does not return. An ASSERT there could
    // leave the function with the thread still joinable, which ends the program.
    done = true;
    t.join();
}

// Runs fn in a child that gave up root; its result and message come back.
std::pair<int, string> as_nobody(const std::function<int()>& fn) {
    // The message is fetched inside the child, where the call set it, and travels with the result
    // as one line of text.
    string text = livetest::output_as_nobody([&] {
        int rc = fn();
        return std::to_string(rc) + " " + telvar_last_error();
    });
    // Splits at the first space only, so the message keeps its own: "-1 Permission denied" gives
    // -1 and "Permission denied". Text with no space comes back whole with -2, which matches none
    // of the results the test expects.
    size_t space = text.find(' ');
    if (space == string::npos) return {-2, text};
    return {std::stoi(text.substr(0, space)), text.substr(space + 1)};
}

TEST(SignalLive, AnotherUsersProcessIsRefusedForPermission) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give up privileges";
    Child child([] { return true; }, {});
    uint64_t ticks = ticks_of(child.pid());
    // Pid and ticks are both right here, so permission is the only ground left for refusing.
    auto denied = as_nobody([&] { return telvar_signal_process(child.pid(), ticks, SIGKILL); });
    EXPECT_EQ(denied.first, -1);
    EXPECT_EQ(denied.second, "Permission denied");
    // Who the process is comes first: a stranger's process under the pid is
    // not the one, whatever the permissions.
    auto other = as_nobody([&] { return telvar_signal_process(child.pid(), ticks + 1, 0); });
    EXPECT_EQ(other.first, -1);
    EXPECT_EQ(other.second, not_the_one(child.pid(), ticks + 1));
    EXPECT_TRUE(child.alive());
}

// The process ends and is reaped after its pidfd is taken and before the
// start is checked and the signal sent: the pidfd's process is gone, so
// nothing is sent, whatever now holds the pid, and the answer says so.
struct EndsAfterPidfdOpen {
    // The replacement lambda captures nothing and reaches the child through this static, so only
    // one instance may be in use at a time.
    static inline Child* child = nullptr;
    explicit EndsAfterPidfdOpen(Child& c) {
        child = &c;
        tv::io::sys().pidfd_open = [](pid_t pid, unsigned flags) {
            // The real call is taken from default_sys, since sys() now holds this very lambda and
            // would call itself. The descriptor must be opened before the kill, and the reap must
            // follow, because an unreaped zombie would still hold the pid.
            int fd = tv::io::default_sys().pidfd_open(pid, flags);
            kill(pid, SIGKILL);
            child->reap();
            return fd;
        };
    }
    ~EndsAfterPidfdOpen() { tv::io::sys() = tv::io::default_sys(); }
};

TEST(SignalLive, AProcessEndingBetweenPidfdOpenAndTheSignal) {
    for (int sig : {SIGTERM, 0}) {
        Child child([] { return true; }, {});
        // Ticks and pid are taken before the hook goes in. The hook is declared after the child
        // and so is destroyed first, putting the real calls back before the child is cleaned up.
        uint64_t ticks = ticks_of(child.pid());
        pid_t pid = child.pid();
        EndsAfterPidfdOpen ends(child);
        telvar_set_error("before");
        EXPECT_EQ(telvar_signal_process(pid, ticks, sig), -1) << sig;
        EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(pid)) << sig;
    }
}

// A kernel without pidfds: the check, then kill.
struct NoPidfds {
    // The constructor does not reset this, so it counts over every instance in the run.
    static inline int pidfd_signals = 0;
    NoPidfds() {
        // ENOSYS is what a kernel answers for a system call it does not have.
        tv::io::sys().pidfd_open = [](pid_t, unsigned) {
            errno = ENOSYS;
            return -1;
        };
        tv::io::sys().pidfd_send_signal = [](int, int, void*, unsigned) {
            ++pidfd_signals;
            errno = ENOSYS;
            return -1;
        };
    }
    ~NoPidfds() { tv::io::sys() = tv::io::default_sys(); }
};

TEST(SignalLive, WithoutPidfdsAThreadIdIsStillNoProcess) {
    NoPidfds none;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!done) usleep(1000);
    });
    while (tid == 0) usleep(1000);
    EXPECT_EQ(telvar_signal_process(tid, livetest::stat_start_ticks(tid), 0), -1);
    EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(tid.load()));
    // The contrast to the thread id: a process's own pid passes the same fallback check.
    EXPECT_EQ(telvar_signal_process(getpid(), livetest::stat_start_ticks(getpid()), 0), 0);
    done = true;
    t.join();
}

TEST(SignalLive, WithoutPidfdsTheCheckStillRefusesAndKillSends) {
    NoPidfds none;
    Child child([] { return true; }, {});
    uint64_t ticks = ticks_of(child.pid());
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks + 1, SIGKILL), -1);
    EXPECT_EQ(string(telvar_last_error()), not_the_one(child.pid(), ticks + 1));
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks, 0), 0);
    EXPECT_TRUE(child.alive());
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks, SIGTERM), 0);
    int status = child.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The child has been reaped by now, so even its right ticks find no process.
    EXPECT_EQ(telvar_signal_process(child.pid(), ticks, 0), -1);
    EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(child.pid()));
    // With no descriptor to be had, the library must not even try to signal through one.
    EXPECT_EQ(NoPidfds::pidfd_signals, 0);
}

// ---- a pid reused on purpose ---------------------------------------------------------

struct Recycled {
    // Plain fixed-size data, message buffer included, because the struct is sent through a pipe as
    // raw bytes from another process. It is well under the pipe's atomic write size, so one read
    // gets it whole.
    int stage;  // 0 done; else the step that failed, negative: namespaces unavailable
    int err;
    pid_t old_pid, new_pid;
    uint64_t old_ticks, new_ticks;
    int refused, probe_old, probe_new, term;
    bool alive_after_refusal, alive_after_probes;
    int term_status;
    char refused_message[256];
};

// Time since boot in hundredths of a second, to compare with start ticks: 12 s and 345000000 ns
// give 1200 + 34 = 1234.
uint64_t boot_ticks_now() {
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 100 + static_cast<uint64_t>(t.tv_nsec) / 10000000;
}

// The kernel hands out the pid after the one written here, within the caller's pid namespace.
bool write_last_pid(pid_t pid) {
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    string text = std::to_string(pid);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// pid 1 of the new namespace, with the namespace's own /proc.
void run_recycling(Recycled& r) {
    // Each stage number is set before its step begins, so an early return leaves the number of the
    // step that failed.
    r.stage = 1;
    // Mounts are made private first, so that the new /proc does not spread to the namespace
    // outside. The fresh /proc is needed because the inherited one still shows the outer pids.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        r.err = errno;
        return;
    }
    r.stage = 2;
    pid_t first = fork();
    if (first == 0) _exit(0);
    r.old_pid = first;
    r.old_ticks = ticks_of(first);  // a zombie until reaped: its stat line stays
    waitpid(first, nullptr, 0);
    if (r.old_ticks == 0) return;
    // The new process must start on a later tick, or the two are one to the kernel too.
    while (boot_ticks_now() <= r.old_ticks + 1) usleep(2000);

    r.stage = 3;
    // If the first child had pid 2, this writes 1 and the next fork gets 2 again.
    if (!write_last_pid(first - 1)) {
        r.err = errno;
        return;
    }
    int hold[2];
    if (pipe(hold) != 0) return;
    pid_t second = fork();
    if (second == 0) {
        // The child must drop its own copy of the write end; otherwise its read would never see
        // end of file when the parent closes the other.
        close(hold[1]);
        char c;
        ssize_t ignored = read(hold[0], &c, 1);
        (void)ignored;
        _exit(0);
    }
    close(hold[0]);
    r.new_pid = second;
    r.stage = 4;
    // Some other pid came up, so nothing was recycled; stage 4 stays set and the test prints both
    // pids.
    if (second != first) return;
    r.new_ticks = ticks_of(second);

    r.refused = telvar_signal_process(first, r.old_ticks, SIGKILL);
    std::snprintf(r.refused_message, sizeof r.refused_message, "%s", telvar_last_error());
    // With WNOHANG, 0 means the child has not ended; its pid would come back had the signal killed
    // it.
    r.alive_after_refusal = waitpid(second, nullptr, WNOHANG) == 0;
    r.probe_old = telvar_signal_process(first, r.old_ticks, 0);
    r.probe_new = telvar_signal_process(second, r.new_ticks, 0);
    r.alive_after_probes = waitpid(second, nullptr, WNOHANG) == 0;
    r.term = telvar_signal_process(second, r.new_ticks, SIGTERM);
    // The write end of hold is still open, so the child cannot have left through its own _exit,
    // and the status shows what SIGTERM did.
    waitpid(second, &r.term_status, 0);
    close(hold[1]);
    r.stage = 0;
}

TEST(SignalLive, ARecycledPidIsNeverHit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for pid and mount namespaces";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        close(out[0]);
        Recycled r{};
        // The new pid namespace takes in only children forked afterwards, hence the second fork,
        // whose child becomes pid 1. Doing this in the runner leaves the test process in its own
        // namespaces.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            r.stage = -1;
            r.err = errno;
        } else if (pid_t init = fork(); init == 0) {
            run_recycling(r);
        } else {
            // The runner exits without writing, as init sends the record itself and the pipe must
            // carry just one.
            waitpid(init, nullptr, 0);
            _exit(0);
        }
        ssize_t ignored = write(out[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    // With this copy closed, the read returns 0 if the children die before writing, and the size
    // check fails instead of the test hanging.
    close(out[1]);
    Recycled r{};
    ssize_t got = read(out[0], &r, sizeof r);
    close(out[0]);
    waitpid(runner, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
    if (r.stage < 0) GTEST_SKIP() << "pid namespaces are not available: " << strerror(r.err);
    ASSERT_EQ(r.stage, 0) << "stopped at step " << r.stage << ": " << strerror(r.err)
                          << " (pids " << r.old_pid << ", " << r.new_pid << ")";

    EXPECT_EQ(r.new_pid, r.old_pid);
    // The wait for a later tick guarantees this difference, which is all that tells the two
    // processes apart under one pid.
    EXPECT_NE(r.new_ticks, r.old_ticks);
    EXPECT_EQ(r.refused, -1);
    EXPECT_EQ(string(r.refused_message), not_the_one(r.old_pid, r.old_ticks));
    EXPECT_TRUE(r.alive_after_refusal);
    EXPECT_EQ(r.probe_old, -1);
    EXPECT_EQ(r.probe_new, 0);
    EXPECT_TRUE(r.alive_after_probes);
    EXPECT_EQ(r.term, 0);
    EXPECT_TRUE(WIFSIGNALED(r.term_status) && WTERMSIG(r.term_status) == SIGTERM)
        << r.term_status;
}

}  // namespace
