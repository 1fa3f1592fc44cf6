// Signals that reach only the process the caller means: the pid and the
// start ticks together name one process for the life of the machine.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "io/reader.h"
#include "io/sys.h"
#include "processes/stat.h"
#include "telvar.h"

namespace tv {
namespace {

int32_t fail_for(int err, int32_t pid, int32_t sig) noexcept {
    if (err == EPERM)
        telvar_set_error("Permission denied");
    else if (err == EINVAL)
        telvar_set_error("Invalid signal: %d", sig);
    else if (err == ESRCH)
        telvar_set_error("No such process: %d", pid);
    else {
        char msg[256];
        set_error_errno(err, "Signal %d to process %d failed: %s", sig, pid,
                        strerror_r(err, msg, sizeof msg));
    }
    return -1;
}

int32_t not_the_one(int32_t pid, uint64_t start_ticks) noexcept {
    telvar_set_error("Process %d is not the one that started at %llu", pid,
                     static_cast<unsigned long long>(start_ticks));
    return -1;
}

// Whether pid is a process (its thread group's leader) rather than one of
// its other threads, which /proc shows too.
bool leads_its_process(int32_t pid) noexcept {
    char path[64];
    proc_dir_path(pid, path, sizeof path);
    std::strcat(path, "/status");
    char text[4096];
    ssize_t n = io::read_file(path, text, sizeof text);
    Pieces lines(text, n > 0 ? static_cast<size_t>(n) : 0);
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (!piece_starts_with(line, len, "Tgid:", 5)) continue;
        Scanner in(line + 5, line + len);
        int64_t tgid;
        return in.signed_number(tgid) && tgid == pid;
    }
    return false;
}

// The check and the kill are two steps: between them the process may end and
// its pid go to another one.
int32_t check_then_kill(int32_t pid, uint64_t start_ticks, int32_t sig) noexcept {
    uint64_t ticks;
    if (!read_start_ticks(pid, ticks) || !leads_its_process(pid)) return fail_for(ESRCH, pid, sig);
    if (ticks != start_ticks) return not_the_one(pid, start_ticks);
    if (io::sys().kill(pid, sig) != 0) return fail_for(errno, pid, sig);
    return 0;
}

// The pidfd keeps the pid from going to another process while its process is
// not reaped. The start ticks are read from /proc after the pidfd is taken;
// when the pidfd's process still exists after that reading (the null signal
// reaches it, or is refused for permission, which also means it exists), the
// pid was still its own during the reading, so the ticks are its ticks.
int32_t signal_through(int pidfd, int32_t pid, uint64_t start_ticks, int32_t sig) noexcept {
    uint64_t ticks;
    bool read = read_start_ticks(pid, ticks);
    int probe_err = io::sys().pidfd_send_signal(pidfd, 0, nullptr, 0) == 0 ? 0 : errno;
    if (probe_err != 0 && probe_err != EPERM) return fail_for(probe_err, pid, sig);
    if (!read) return fail_for(ESRCH, pid, sig);
    if (ticks != start_ticks) return not_the_one(pid, start_ticks);
    if (probe_err != 0) return fail_for(probe_err, pid, sig);
    if (sig != 0 && io::sys().pidfd_send_signal(pidfd, sig, nullptr, 0) != 0)
        return fail_for(errno, pid, sig);
    return 0;
}

}  // namespace
}  // namespace tv

using namespace tv;

extern "C" int32_t telvar_signal_process(int32_t pid, uint64_t start_ticks, int32_t sig) noexcept {
    if (sig < 0 || sig > SIGRTMAX) {
        telvar_set_error("Invalid signal: %d", sig);
        return -1;
    }
    // 0 and negative pids address groups and everyone: never a single process.
    if (pid <= 0) return fail_for(ESRCH, pid, sig);
    int pidfd = io::sys().pidfd_open(pid, 0);
    if (pidfd < 0) {
        int err = errno;
        if (err == ENOSYS) return check_then_kill(pid, start_ticks, sig);
        // A thread id that is not its process's leader has no pidfd of its
        // own (EINVAL, or ENOENT on newer kernels): it names no process.
        return fail_for(err == EINVAL || err == ENOENT ? ESRCH : err, pid, sig);
    }
    int32_t rc = signal_through(pidfd, pid, start_ticks, sig);
    ::close(pidfd);
    return rc;
}
