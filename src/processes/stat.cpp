// The stat line of one process and the words for its state letters.
#include "processes/stat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "io/reader.h"
#include "telvar.h"

namespace tv {
namespace {

// The fields of a tail in the kernel's own layout: a blank after each, digits
// with at most a leading minus, none long enough to overflow. Read straight,
// they need no checks per character; any other text is left to the reading
// that follows scanf's rules.
class KernelFields {
public:
    explicit KernelFields(const char* p) noexcept : p_(p) {}

    bool unsigned_field(uint64_t& v) noexcept { return digits(v, 19) && blank(); }

    bool signed_field(int64_t& v) noexcept {
        bool negative = *p_ == '-';
        if (negative) ++p_;
        uint64_t magnitude;
        if (!digits(magnitude, 18) || !blank()) return false;
        v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

private:
    bool digits(uint64_t& v, long most) noexcept {
        const char* start = p_;
        uint64_t m = 0;
        while (*p_ >= '0' && *p_ <= '9') m = m * 10 + static_cast<uint64_t>(*p_++ - '0');
        long n = p_ - start;
        if (n == 0 || n > most) return false;
        v = m;
        return true;
    }

    bool blank() noexcept { return *p_++ == ' '; }

    const char* p_;
};

// The tail as the kernel writes it, into s only when every field up to the
// resident pages reads that way.
bool scan_kernel_tail(const char* tail, stat_line& s) noexcept {
    if (tail[0] == '\0' || tail[1] != ' ') return false;
    stat_line t = s;
    KernelFields f(tail + 2);
    int64_t skip_i;
    uint64_t skip_u;
    bool read = f.signed_field(t.ppid) && f.signed_field(skip_i) && f.signed_field(skip_i) &&
                f.signed_field(t.tty_nr) && f.signed_field(skip_i) && f.unsigned_field(t.flags) &&
                f.unsigned_field(skip_u) && f.unsigned_field(skip_u) && f.unsigned_field(skip_u) &&
                f.unsigned_field(skip_u) && f.unsigned_field(t.utime) &&
                f.unsigned_field(t.stime) && f.signed_field(t.cutime) &&
                f.signed_field(t.cstime) && f.signed_field(t.priority) &&
                f.signed_field(t.nice) && f.signed_field(t.threads) && f.signed_field(skip_i) &&
                f.unsigned_field(t.start_time) && f.unsigned_field(t.vsize) &&
                f.signed_field(t.rss_pages);
    if (!read) return false;
    t.state = tail[0];
    t.converted = 8;
    s = t;
    return true;
}

// The tail after the name, read as
// "%c %d %*d %*d %d %*d %llu %*u %*u %*u %*u %llu %llu %ld %ld %ld %ld %ld %*d %llu %lu %ld";
// stops at the first field that does not convert, as scanf does.
void scan_stat_tail(const char* tail, stat_line& s) noexcept {
    if (scan_kernel_tail(tail, s)) return;
    Scanner in(tail, tail + std::strlen(tail));
    int64_t skip_i;
    uint64_t skip_u;
    if (!in.character(s.state)) return;
    s.converted = 1;
    if (!in.signed_number(s.ppid)) return;
    s.converted = 2;
    if (!in.signed_number(skip_i) || !in.signed_number(skip_i)) return;  // pgrp, session
    if (!in.signed_number(s.tty_nr) || !in.signed_number(skip_i)) return;  // tpgid
    if (!in.unsigned_number(s.flags)) return;
    for (int i = 0; i < 4; ++i)  // minflt, cminflt, majflt, cmajflt
        if (!in.unsigned_number(skip_u)) return;
    if (!in.unsigned_number(s.utime)) return;
    s.converted = 3;
    if (!in.unsigned_number(s.stime)) return;
    s.converted = 4;
    if (!in.signed_number(s.cutime) || !in.signed_number(s.cstime)) return;
    if (!in.signed_number(s.priority)) return;
    if (!in.signed_number(s.nice)) return;
    s.converted = 5;
    if (!in.signed_number(s.threads)) return;
    s.converted = 6;
    if (!in.signed_number(skip_i)) return;
    if (!in.unsigned_number(s.start_time)) return;
    if (!in.unsigned_number(s.vsize)) return;
    s.converted = 7;
    if (!in.signed_number(s.rss_pages)) return;
    s.converted = 8;
}

}  // namespace

bool parse_stat(const char* text, stat_line& s) noexcept {
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (!open || !close || close < open) return false;
    s.name = open + 1;
    s.name_len = static_cast<size_t>(close - open - 1);
    // The numbers start past the ")" and the blank after it.
    const char* tail = close + 1;
    if (*tail) ++tail;
    scan_stat_tail(tail, s);
    return true;
}

const char* status_word(char state) noexcept {
    switch (state) {
        case 'R': return "running";
        case 'S': return "sleeping";
        case 'D': return "disk sleep";
        case 'T': return "stopped";
        case 't': return "tracing stop";
        case 'Z': return "zombie";
        case 'X': return "dead";
        case 'I': return "idle";  // kernel threads waiting for work
        default: return "unknown";
    }
}

void proc_dir_path(int32_t pid, char* out, size_t cap) noexcept {
    std::snprintf(out, cap, "/proc/%d", static_cast<int>(pid));
}

// False when status names another thread group than pid: pid is a thread.
static bool leads_its_group(int dirfd, int32_t pid) noexcept {
    char text[8192];
    ssize_t n = io::read_once_at(dirfd, "status", text, sizeof text);
    if (n <= 0) return true;  // nothing tells otherwise
    Pieces lines(text, static_cast<size_t>(n));
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (!piece_starts_with(line, len, "Tgid:", 5)) continue;
        Scanner in(line + 5, line + len);
        uint64_t tgid;
        return !in.unsigned_number(tgid) || tgid == static_cast<uint64_t>(pid);
    }
    return true;
}

int open_process(int32_t pid, char* text, size_t cap, stat_line& s) noexcept {
    char path[64];
    proc_dir_path(pid, path, sizeof path);
    int dirfd = pid > 0 ? io::open_directory(path) : -1;
    ssize_t n = dirfd >= 0 ? io::read_once_at(dirfd, "stat", text, cap) : -ESRCH;
    // A thread is no process: a signal to it says "No such process" too.
    bool thread = n > 0 && !leads_its_group(dirfd, pid);
    if (n > 0 && !thread && parse_stat(text, s)) return dirfd;
    if (dirfd >= 0) ::close(dirfd);
    if (n == -EACCES || n == -EPERM)
        telvar_set_error("Permission denied: %d", pid);
    else
        telvar_set_error("No such process: %d", pid);
    return -1;
}

bool read_start_ticks(int32_t pid, uint64_t& ticks) noexcept {
    char path[64];
    proc_dir_path(pid, path, sizeof path);
    std::strcat(path, "/stat");
    char text[1024];
    stat_line s;
    if (io::read_file(path, text, sizeof text) <= 0 || !parse_stat(text, s) || s.converted < 7)
        return false;
    ticks = s.start_time;
    return true;
}

uint64_t machine_ticks(int procfd) noexcept {
    char text[512];
    ssize_t n = procfd >= 0 ? io::read_once_at(procfd, "stat", text, sizeof text)
                            : io::read_start("/proc/stat", text, sizeof text);
    if (n <= 4 || std::memcmp(text, "cpu ", 4) != 0) return 0;
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(n)));
    Scanner in(text + 4, nl ? nl : text + n);
    uint64_t total = 0, v;
    int fields = 0;
    while (fields < 8 && in.unsigned_number(v)) total += v, ++fields;
    return fields > 3 ? total : 0;
}

}  // namespace tv
