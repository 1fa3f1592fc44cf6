// Fakes shared by the process tests: fixed answers for sysconf and the
// password database, and stat lines in the kernel's layout.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace procfake {

// Pages of 4096 bytes, 4 CPUs online and 100 clock ticks a second.
inline long sysconf(int name) {
    if (name == _SC_PAGESIZE) return 4096;
    if (name == _SC_CLK_TCK) return 100;
    if (name == _SC_NPROCESSORS_ONLN) return 4;
    return ::sysconf(name);
}

inline std::map<uid_t, std::string> users = {{0, "root"}, {1000, "alice"}, {1001, ""}};
inline int lookups = 0;

inline int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** out) {
    ++lookups;
    *out = nullptr;
    auto it = users.find(uid);
    if (it == users.end()) return 0;
    if (it->second.size() + 1 > len) return ERANGE;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    std::memset(pw, 0, sizeof *pw);
    pw->pw_name = buf;
    pw->pw_uid = uid;
    *out = pw;
    return 0;
}

// A whole stat line; utime carries all the ticks.
inline std::string stat_text(int pid, const std::string& name, char state, int ppid, uint64_t utime,
                             uint64_t stime, int threads, uint64_t start, int64_t rss,
                             uint64_t flags = 4194304) {
    return std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid) +
           " 5 5 0 -1 " + std::to_string(flags) + " 10 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
           " 0 0 20 0 " + std::to_string(threads) + " 0 " + std::to_string(start) + " 123456 " +
           std::to_string(rss) + " 18446744073709551615 1 1\n";
}

// The first /proc/stat line with the given sum of the eight counters.
inline std::string machine_stat(uint64_t total) {
    return "cpu  " + std::to_string(total) + " 0 0 0 0 0 0 0 0 0\ncpu0 1 2 3 4\n";
}

}  // namespace procfake
