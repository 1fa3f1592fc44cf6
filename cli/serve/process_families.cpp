#include "process_families.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace telvar_serve {
namespace {

// A procfs file into buf, NUL-terminated; its length, 0 when unreadable.
size_t read_into(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buf + got, size - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[got] = '\0';
    return got;
}

// The boot time from /proc/stat's btime line; 0 when it is missing. Its
// interrupt lines make the file long on a large machine, so it is read
// whole, once.
double boot_time() {
    std::string text;
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char chunk[16384];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    const size_t at = text.rfind("btime ", 0) == 0 ? 0 : text.find("\nbtime ");
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + (at == 0 ? 6 : 7), nullptr);
}

int open_fds() {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    alignas(dirent64) char buf[8192];
    int count = 0;
    for (ssize_t n; (n = ::getdents64(dir, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            if (entry->d_name[0] != '.') ++count;
            at += entry->d_reclen;
        }
    }
    ::close(dir);
    return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

// A limit as the client libraries write it: "unlimited" is the largest
// unsigned 64-bit number.
double limit_value(rlim_t v) {
    return v == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(v);
}

void family(std::string& out, bool openmetrics, const char* name, const char* type,
            const char* unit, const char* help, double value) {
    // The text format names a counter's family after its sample.
    const bool counter = std::strcmp(type, "counter") == 0;
    const char* suffix = counter && !openmetrics ? "_total" : "";
    const auto line = [&](const char* kind, const char* text) {
        out.append("# ").append(kind).append(" ").append(name).append(suffix);
        out.append(" ").append(text).append("\n");
    };
    line("HELP", help);
    line("TYPE", type);
    if (openmetrics && unit) line("UNIT", unit);
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(name);
    if (counter) out.append("_total");
    out.append(" ").append(text, end).append("\n");
}

// The families below take some 1.5 KiB.
constexpr size_t k_families_room = 4096;

void append_own_process_families(std::string& out, bool openmetrics) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
    const double page =
        static_cast<double>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    // Fields 22 (start time in ticks after boot), 23 (virtual size in
    // bytes) and 24 (resident pages) of stat, counted from the state's 3,
    // which follows the command name (it may hold spaces and parentheses).
    // Field 24 ends within the first 600 bytes, whatever the values.
    char stat[1024];
    read_into("/proc/self/stat", stat, sizeof stat);
    double start_ticks = 0, virtual_bytes = 0, resident_pages = 0;
    if (const char* close = std::strrchr(stat, ')'); close != nullptr && close[1] != '\0') {
        const char* at = close + 2;
        for (int i = 3; i <= 24; ++i) {
            while (*at == ' ' || *at == '\n') ++at;
            if (*at == '\0') break;
            if (i == 22) start_ticks = std::strtod(at, nullptr);
            if (i == 23) virtual_bytes = std::strtod(at, nullptr);
            if (i == 24) resident_pages = std::strtod(at, nullptr);
            while (*at != '\0' && *at != ' ' && *at != '\n') ++at;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The boot time stays: /proc/stat is read once, not at every scrape.
    static const double boot_seconds = boot_time();
    rlimit files{}, address{};
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_AS, &address);

    family(out, openmetrics, "process_cpu_seconds", "counter", "seconds",
           "Total user and system CPU time spent in seconds.", cpu);
    family(out, openmetrics, "process_max_fds", "gauge", nullptr,
           "Maximum number of open file descriptors.", limit_value(files.rlim_cur));
    family(out, openmetrics, "process_open_fds", "gauge", nullptr,
           "Number of open file descriptors.", open_fds());
    family(out, openmetrics, "process_resident_memory_bytes", "gauge", "bytes",
           "Resident memory size in bytes.", resident_pages * page);
    family(out, openmetrics, "process_start_time_seconds", "gauge", "seconds",
           "Start time of the process since unix epoch in seconds.",
           boot_seconds + start_ticks / hz);
    family(out, openmetrics, "process_virtual_memory_bytes", "gauge", "bytes",
           "Virtual memory size in bytes.", virtual_bytes);
    family(out, openmetrics, "process_virtual_memory_max_bytes", "gauge", "bytes",
           "Maximum amount of virtual memory available in bytes.",
           limit_value(address.rlim_cur));
}

}  // namespace

std::string_view own_process_tail(std::string_view exposition, bool openmetrics,
                                  std::string& tail) {
    constexpr std::string_view eof = "# EOF\n";
    const bool closed = openmetrics && exposition.ends_with(eof);
    if (closed) exposition.remove_suffix(eof.size());
    tail.clear();
    tail.reserve(k_families_room);
    append_own_process_families(tail, openmetrics);
    if (closed) tail.append(eof);
    return exposition;
}

std::string with_own_process(std::string_view exposition, bool openmetrics) {
    std::string tail;
    const std::string_view head = own_process_tail(exposition, openmetrics, tail);
    std::string out;
    out.reserve(head.size() + tail.size());
    out.append(head).append(tail);
    return out;
}

}  // namespace telvar_serve
