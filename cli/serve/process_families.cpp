#include "process_families.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telvar_serve {
namespace {

std::string read_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses): field 3, the state, first.
std::string stat_after_name() {
    const std::string stat = read_text("/proc/self/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

// The boot time from /proc/stat's btime line; 0 when it is missing.
double boot_time() {
    std::istringstream in(read_text("/proc/stat"));
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

int open_fds() {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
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
    std::string family_name = name;
    if (counter && !openmetrics) family_name += "_total";
    out += "# HELP " + family_name + " " + help + "\n";
    out += "# TYPE " + family_name + " " + type + "\n";
    if (openmetrics && unit) out += "# UNIT " + family_name + " " + unit + "\n";
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out += name;
    if (counter) out += "_total";
    out += " ";
    out.append(text, end);
    out += "\n";
}

}  // namespace

std::string own_process_families(bool openmetrics) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
    const double page =
        static_cast<double>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    // Fields 22 (start time in ticks after boot), 23 (virtual size in
    // bytes) and 24 (resident pages) of stat, counted from the state's 3.
    std::istringstream fields(stat_after_name());
    std::string field;
    double start_ticks = 0, virtual_bytes = 0, resident_pages = 0;
    for (int i = 3; i <= 24 && fields >> field; ++i) {
        if (i == 22) start_ticks = std::strtod(field.c_str(), nullptr);
        if (i == 23) virtual_bytes = std::strtod(field.c_str(), nullptr);
        if (i == 24) resident_pages = std::strtod(field.c_str(), nullptr);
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

    std::string out;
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
    return out;
}

std::string with_own_process(const std::string& exposition, bool openmetrics) {
    static const std::string eof = "# EOF\n";
    std::string out = exposition;
    const bool closed = openmetrics && out.size() >= eof.size() &&
                        out.compare(out.size() - eof.size(), eof.size(), eof) == 0;
    if (closed) out.resize(out.size() - eof.size());
    out += own_process_families(openmetrics);
    if (closed) out += eof;
    return out;
}

}  // namespace telvar_serve
