/*
 * Fills the table of system calls with the real ones and hands it out. Callers go through sys(), a
 * reference to the one working copy, so an entry swapped there takes effect at the next call
 * through it; default_sys() gives the constant table to restore from.
 */
#include "io/sys.h"

#include <dlfcn.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace tv::io {
namespace {

int call_statvfs(const char* path, struct statvfs* out) { return ::statvfs(path, out); }
int call_uname(struct utsname* out) { return ::uname(out); }
int call_sysinfo(struct sysinfo* out) { return ::sysinfo(out); }
int call_gethostname(char* name, size_t len) { return ::gethostname(name, len); }
time_t call_time(time_t* t) { return ::time(t); }
long call_sysconf(int name) { return ::sysconf(name); }
// Called by number, so the C library needs no wrapper for it. A failure is still -1 with errno
// set, ENOSYS on a kernel without the call.
int call_pidfd_open(pid_t pid, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int call_pidfd_send_signal(int pidfd, int sig, void* info, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}
int call_kill(pid_t pid, int sig) { return ::kill(pid, sig); }
int call_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
ssize_t call_sendmsg(int fd, const struct msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
ssize_t call_recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
    return ::recvfrom(fd, buf, n, flags, from, len);
}
int call_close(int fd) { return ::close(fd); }
int call_clock_gettime(clockid_t id, struct timespec* t) { return ::clock_gettime(id, t); }
int call_adjtimex(struct timex* t) { return ::adjtimex(t); }

// Entries are matched by position, so their order must follow the members of sys_calls; a member
// left without one at the end would be null or 0.
const sys_calls s_default = {
    ::getifaddrs,
    ::freeifaddrs,
    call_statvfs,
    call_uname,
    call_sysinfo,
    call_gethostname,
    call_time,
    call_sysconf,
    ::getpwuid_r,
    call_pidfd_open,
    call_pidfd_send_signal,
    call_kill,
    call_socket,
    call_sendmsg,
    call_recvfrom,
    call_close,
    call_clock_gettime,
    {"/usr/bin/nvidia-smi", "/bin/nvidia-smi"},
    "libnvidia-ml.so.1",
    ::dlopen,
    ::dlsym,
    ::dlclose,
    1000,
    call_adjtimex,
};

// A copy, so swapping an entry here leaves s_default intact.
sys_calls s_sys = s_default;

}  // namespace

sys_calls& sys() noexcept { return s_sys; }
const sys_calls& default_sys() noexcept { return s_default; }

}  // namespace tv::io
