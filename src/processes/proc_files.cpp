#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "io/reader.h"
#include "processes/proc_files.h"
#include "processes/stat.h"

namespace tv {

void read_command(int procfd, proc_path& path, bool kernel_thread, const char* name, char* out,
                  size_t cap) noexcept {
    ssize_t n = kernel_thread ? 0 : io::read_once_at(procfd, path.leaf("cmdline"), out, cap);
    if (n <= 0) {
        std::snprintf(out, cap, "[%s]", name);
        return;
    }
    // Arguments are NUL-separated; the last byte normally ends the last one.
    for (ssize_t i = 0; i + 1 < n; ++i)
        if (out[i] == '\0') out[i] = ' ';
}

bool read_real_uid(int procfd, proc_path& path, uint32_t* uid) noexcept {
    // The Uid line comes within the first few hundred bytes of the file.
    char buf[4096];
    ssize_t n = io::read_once_at(procfd, path.leaf("status"), buf, sizeof buf);
    Pieces lines(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (!piece_starts_with(line, len, "Uid:", 4)) continue;
        Scanner in(line + 4, line + len);
        uint64_t v;
        if (!in.unsigned_number(v)) return false;
        *uid = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

io_counters read_io(int procfd, proc_path& path) noexcept {
    io_counters c;
    char buf[1024];
    // A read that fails (another user's process) counts like a file that does
    // not open, so no counters of 0 get stored in place of the real ones.
    ssize_t n = io::read_once_at(procfd, path.leaf("io"), buf, sizeof buf);
    if (n < 0) return c;
    c.readable = true;
    Pieces lines(buf, static_cast<size_t>(n));
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        uint64_t v;
        if (piece_starts_with(line, len, "read_bytes:", 11)) {
            Scanner in(line + 11, line + len);
            if (in.unsigned_number(v)) c.read_bytes = v;
        } else if (piece_starts_with(line, len, "write_bytes:", 12)) {
            Scanner in(line + 12, line + len);
            if (in.unsigned_number(v)) c.write_bytes = v;
        }
    }
    return c;
}

// Resident pages as statm's second number gives them: the stat line's count
// lags behind on current kernels (it is folded in per thread now and then),
// while statm sums the counters at the moment of reading, as ps and VmRSS do.
// -1 when the file is missing or its first two numbers do not scan.
int64_t statm_resident_pages(int procfd, proc_path& path) noexcept {
    char buf[256];
    ssize_t n = io::read_once_at(procfd, path.leaf("statm"), buf, sizeof buf);
    if (n <= 0) return -1;
    Scanner in(buf, buf + n);
    uint64_t size, resident;
    if (!in.unsigned_number(size) || !in.unsigned_number(resident)) return -1;
    return resident > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<int64_t>(resident);
}

}  // namespace tv
