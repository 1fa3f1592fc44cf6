// The system calls that tests must be able to fake. Production code calls
// them through this table; tests swap single entries and restore them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>

struct ifaddrs;
struct statvfs;
struct utsname;
struct sysinfo;
struct passwd;
struct timex;
struct msghdr;
struct sockaddr;

namespace tv::io {

struct sys_calls {
    int (*getifaddrs)(struct ifaddrs**);
    void (*freeifaddrs)(struct ifaddrs*);
    int (*statvfs)(const char*, struct statvfs*);
    int (*uname)(struct utsname*);
    int (*sysinfo)(struct sysinfo*);
    int (*gethostname)(char*, size_t);
    time_t (*time)(time_t*);
    long (*sysconf)(int);
    int (*getpwuid_r)(uid_t, struct passwd*, char*, size_t, struct passwd**);
    // Process handles (pidfd_open, pidfd_send_signal by their system call
    // numbers) and the plain kill their absence falls back to.
    int (*pidfd_open)(pid_t, unsigned);
    int (*pidfd_send_signal)(int, int, void*, unsigned);
    int (*kill)(pid_t, int);
    // The socket table's netlink conversation (NETLINK_SOCK_DIAG): tests
    // answer it with fixture messages.
    int (*socket)(int, int, int);
    ssize_t (*sendmsg)(int, const struct msghdr*, int);
    ssize_t (*recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    int (*close)(int);
    // The monotonic clock that every rate is measured by.
    int (*clock_gettime)(clockid_t, struct timespec*);
    // Where the GPU tool may be installed, tried in order.
    const char* gpu_tool_paths[2];
    // The GPU vendor's management library, loaded at run time when present,
    // and the loader's three calls.
    const char* gpu_library;
    void* (*dlopen)(const char*, int);
    void* (*dlsym)(void*, const char*);
    int (*dlclose)(void*);
    // How long one statvfs may take before its mount counts as stuck.
    int statvfs_timeout_ms;
    // The kernel clock's discipline (read only: the modes word is always 0).
    int (*adjtimex)(struct timex*);
};

sys_calls& sys() noexcept;
// The table as production uses it; tests restore from it.
const sys_calls& default_sys() noexcept;

}  // namespace tv::io
