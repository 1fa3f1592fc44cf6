// The per-process files the walk reads beyond the stat line, each one openat
// relative to the /proc handle and one read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/parse.h"

namespace tv {

// "<pid>/" followed by leaf, relative to the /proc handle.
struct proc_path {
    char text[32];
    size_t base;
    explicit proc_path(int32_t pid) noexcept {
        char digits[12];
        size_t n = 0;
        uint32_t v = static_cast<uint32_t>(pid);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        text[n] = '/';
        base = n + 1;
    }
    const char* leaf(const char* name) noexcept {
        io::copy_text(text + base, sizeof text - base, name);
        return text;
    }
};

// The command line into out (cap bytes), its arguments joined by blanks;
// "[name]" when it reads empty. A kernel thread's command line reads empty,
// so its file is not opened.
void read_command(int procfd, proc_path& path, bool kernel_thread, const char* name, char* out,
                  size_t cap) noexcept;

// The real uid from the status file; false when it has no Uid line.
bool read_real_uid(int procfd, proc_path& path, uint32_t* uid) noexcept;

struct io_counters {
    bool readable = false;
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
};

// The storage counters of the io file; not readable when it does not open
// or its read fails.
io_counters read_io(int procfd, proc_path& path) noexcept;

// Resident pages as statm's second number gives them, -1 when the file is
// missing or its first two numbers do not scan.
int64_t statm_resident_pages(int procfd, proc_path& path) noexcept;

}  // namespace tv
