// Reading the per-process files: numbers with scanf's rules, lines in the
// pieces fgets gives, and the stat line with its state word. Shared by the
// walk over every process and the in-depth reading of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

// Reads numbers from [p, end) (or up to a NUL) the way scanf's %d, %ld, %lld,
// %u and %llu do: white space skipped, an optional sign, at least one digit;
// out-of-range values saturate as strtol/strtoull make them.
class Scanner {
public:
    Scanner(const char* p, const char* end) noexcept : p_(p), end_(end) {}

    bool at_end() const noexcept { return p_ >= end_ || *p_ == '\0'; }

    // %c: the next character as it is, white space included.
    bool character(char& out) noexcept {
        if (at_end()) return false;
        out = *p_++;
        return true;
    }

    bool signed_number(int64_t& out) noexcept {
        bool neg, over;
        uint64_t mag;
        if (!magnitude(neg, mag, over)) return false;
        if (!neg)
            out = over || mag > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                  : static_cast<int64_t>(mag);
        else
            out = over || mag > static_cast<uint64_t>(INT64_MAX) + 1
                      ? INT64_MIN
                      : static_cast<int64_t>(0 - mag);
        return true;
    }

    bool unsigned_number(uint64_t& out) noexcept {
        bool neg, over;
        uint64_t mag;
        if (!magnitude(neg, mag, over)) return false;
        out = over ? UINT64_MAX : (neg ? 0 - mag : mag);
        return true;
    }

private:
    static bool is_space(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    bool magnitude(bool& neg, uint64_t& mag, bool& over) noexcept {
        while (!at_end() && is_space(*p_)) ++p_;
        neg = false;
        over = false;
        mag = 0;
        if (!at_end() && (*p_ == '+' || *p_ == '-')) neg = *p_++ == '-';
        if (at_end() || !is_digit(*p_)) return false;
        // Nineteen digits cannot overflow: only a longer number needs the
        // careful pass. A NUL is no digit, so the loop stops at one too.
        const char* start = p_;
        while (p_ < end_ && is_digit(*p_)) mag = mag * 10 + static_cast<uint64_t>(*p_++ - '0');
        if (p_ - start > 19) {
            mag = 0;
            for (const char* q = start; q < p_; ++q) {
                uint64_t d = static_cast<uint64_t>(*q - '0');
                if (mag > (UINT64_MAX - d) / 10) over = true;
                mag = mag * 10 + d;
            }
        }
        return true;
    }

    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

    const char* p_;
    const char* end_;
};

// Hands out the pieces fgets with a 256-byte buffer would: one line with its
// newline, or the first 255 bytes of a longer one.
class Pieces {
public:
    Pieces(const char* text, size_t len) noexcept : p_(text), end_(text + len) {}
    bool next(const char*& piece, size_t& len) noexcept {
        if (p_ >= end_) return false;
        size_t left = static_cast<size_t>(end_ - p_);
        size_t take = left < 255 ? left : 255;
        const char* nl = static_cast<const char*>(std::memchr(p_, '\n', take));
        if (nl) take = static_cast<size_t>(nl - p_) + 1;
        piece = p_;
        len = take;
        p_ += take;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

inline bool piece_starts_with(const char* piece, size_t len, const char* prefix,
                              size_t plen) noexcept {
    return len >= plen && std::memcmp(piece, prefix, plen) == 0;
}

// The fields of /proc/PID/stat that the library uses, named by their
// man-page number.
struct stat_line {
    const char* name;  // (2) between the first "(" and the last ")"
    size_t name_len;
    char state = 'S';        // (3)
    int64_t ppid = 0;        // (4)
    int64_t tty_nr = 0;      // (7)
    uint64_t flags = 0;      // (9) the kernel's PF_* bits
    uint64_t utime = 0;      // (14) clock ticks
    uint64_t stime = 0;      // (15)
    int64_t cutime = 0;      // (16)
    int64_t cstime = 0;      // (17)
    int64_t priority = 0;    // (18)
    int64_t nice = 0;        // (19)
    int64_t threads = 0;     // (20)
    uint64_t start_time = 0;  // (22) clock ticks after boot; 0 when it did not scan
    uint64_t vsize = 0;      // (23) bytes
    int64_t rss_pages = 0;   // (24)
    // How far the scan got: 1 state, 2 ppid, 3 utime, 4 stime, 5 nice,
    // 6 threads, 7 start time and virtual size, 8 resident pages.
    int converted = 0;
};

// Set in flags for a kernel thread: it has no memory of its own, so no
// command line and no resident pages.
constexpr uint64_t kKernelThreadFlag = 0x00200000;

// False when the text holds no "(" before a last ")": no usable stat line.
bool parse_stat(const char* text, stat_line& s) noexcept;

// The word for a state letter of the stat line.
const char* status_word(char state) noexcept;

}  // namespace tv

namespace tv {

// "/proc/<pid>" and "/proc/<pid>/<leaf>" as absolute paths for the reader.
void proc_dir_path(int32_t pid, char* out, size_t cap) noexcept;

// Opens /proc/<pid> of a process, not of a thread of one (/proc answers for
// thread ids too), and reads its stat line into text: the directory's
// descriptor, or -1 with the error slot saying "No such process: PID" (or
// "Permission denied: PID" where /proc shows the directory but hides its
// files, as hidepid does).
int open_process(int32_t pid, char* text, size_t cap, stat_line& s) noexcept;

// The start time of the process that holds pid now, in clock ticks after
// boot (stat field 22). False when it has no readable, scannable stat line.
bool read_start_ticks(int32_t pid, uint64_t& ticks) noexcept;

// The machine's CPU ticks so far: the sum of the eight counters of the first
// /proc/stat line, the scale of every process and thread share; 0 when it is
// unusable. procfd: a handle of /proc, or -1 to open /proc/stat by its path.
uint64_t machine_ticks(int procfd) noexcept;

}  // namespace tv
