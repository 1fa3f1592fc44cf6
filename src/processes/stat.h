// Reading the per-process files: the stat line with its state word, with the
// reading layer's scanners. Shared by the walk over every process and the
// in-depth reading of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/scanner.h"

namespace tv {

using io::Pieces;
using io::Scanner;
using io::piece_starts_with;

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
