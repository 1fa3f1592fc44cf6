// The one reader of /proc/stat. It parses each line once and hands the
// lines it knows, in the file's order, to the area that reads: the CPU
// collector, the load document, the metrics families, the system's boot
// time and one process in depth each keep their own rules on top.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

struct stat_entry {
    enum kind_t { cpu_total, cpu_line, counter } kind;
    // cpu_total ("cpu ") and cpu_line ("cpuN"): the tick fields converted
    // (up to ten, in the kernel's order) after the name.
    int fields;
    uint64_t ticks[10];
    // cpu_line: N as a number (saturating) and as written, and whether white
    // space (or the end) follows its digits.
    uint64_t cpu;
    const char* digits;
    size_t digits_len;
    bool digits_end_clean;
    // counter: its key ("ctxt", "intr", "processes", "procs_running",
    // "procs_blocked", "btime") and its first number, read unsigned and signed.
    const char* key;
    bool has;
    uint64_t v;
    bool has_signed;
    int64_t signed_v;
};

// Calls visit for each line, in order, until it returns false. False when
// /proc/stat does not open.
bool read_proc_stat(bool (*visit)(void* ctx, const stat_entry& e), void* ctx) noexcept;

}  // namespace tv
