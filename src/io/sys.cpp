#include "io/sys.h"

#include <ifaddrs.h>
#include <pwd.h>
#include <sys/statvfs.h>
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
    {"/usr/bin/nvidia-smi", "/bin/nvidia-smi"},
};

sys_calls s_sys = s_default;

}  // namespace

sys_calls& sys() noexcept { return s_sys; }
const sys_calls& default_sys() noexcept { return s_default; }

}  // namespace tv::io
