// The files of a cgroup's directory: reading one, and the parsers of their
// contents shared by the cgroup of one process and the listing of every one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "collectors/cgroup_files.h"
#include "collectors/disks.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

// Stops at the terminating NUL too, so an empty or all-blank text yields a pointer to "".
const char* skip_blanks(const char* p) noexcept {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    return p;
}

// v1 writes "unlimited" as the largest page-aligned long: anything from the
// largest one aligned to 64 KiB pages up is no limit.
constexpr uint64_t kV1Unlimited = 0x7FFFFFFFFFFF0000ULL;

// Room for a cgroup directory and a file name in it; for one line of a
// cgroup file. On the stack: the areas of one exposition read cgroups from
// several threads at once.
constexpr size_t kCgFileMax = kCgPathMax + 64;
constexpr size_t kCgLineMax = kCgPathMax + 256;

}  // namespace

// The reader hands out pieces of at most cap - 1 bytes, newline included, and the end of a piece
// tells which case it is: a newline means a whole line, a short piece without one the end of the
// file, a full piece without one the start of a line too long for the buffer.
bool next_line(io::LineReader& r, char* line, size_t cap) noexcept {
    while (r.next(line, cap)) {
        size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') {
            line[n - 1] = '\0';
            return true;
        }
        if (n + 1 < cap) return true;  // the last line, without a newline
        // Drops the rest of the long line up to its newline; the outer loop then goes on with the
        // line after it.
        while (r.next(line, cap)) {
            n = std::strlen(line);
            if (n && line[n - 1] == '\n') break;
        }
    }
    return false;
}

bool read_in(const char* dir, const char* name, char* buf, size_t cap) noexcept {
    char file[kCgFileMax];
    int n = std::snprintf(file, sizeof file, "%s/%s", dir, name);
    // A path cut short would name some other file, so it is refused rather than opened.
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) return false;
    return shared_read(file, buf, cap) >= 0;
}

bool read_u64_in(const char* dir, const char* name, uint64_t* out) noexcept {
    char buf[64];
    if (!read_in(dir, name, buf, sizeof buf)) return false;
    // scan_u64 moves the pointer it is given, so it needs one of its own, which the array cannot
    // be.
    const char* p = buf;
    return io::scan_u64(p, *out);
}

opt_u64 u64_in(const cg_place& place, const char* name) noexcept {
    opt_u64 v{0, false};
    // At version 0 the directory may still be that of a cgroup placed earlier, so it must not be
    // read.
    if (place.version) v.has = read_u64_in(place.dir, name, &v.v);
    return v;
}

// Unreadable, malformed and unlimited all come back without a value; a caller cannot tell them
// apart.
opt_u64 limit_in(const char* dir, const char* name) noexcept {
    opt_u64 v{0, false};
    char buf[64];
    if (read_in(dir, name, buf, sizeof buf)) parse_limit(buf, &v);
    return v;
}

// True means only that the file opened. Keys it does not hold leave their values untouched, so the
// caller sets these beforehand.
bool scan_keys(const char* dir, const char* name, const char* const* keys, opt_u64* values,
               int count) noexcept {
    char file[kCgFileMax];
    int n = std::snprintf(file, sizeof file, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) return false;
    io::LineReader r = shared_lines(file);
    if (!r.ok()) return false;
    char line[256];
    while (next_line(r, line, sizeof line)) apply_key_line(line, keys, values, count);
    return true;
}

// With base_len 14, "/sys/fs/cgroup/a/b" becomes "/sys/fs/cgroup/a", then "/sys/fs/cgroup", and
// the next call returns false with dir unchanged.
bool step_up(char* dir, size_t base_len) noexcept {
    size_t n = std::strlen(dir);
    if (n <= base_len) return false;
    while (n > base_len && dir[n - 1] != '/') --n;
    if (n > base_len) --n;  // the slash
    dir[n] = '\0';
    return true;
}

opt_u64 rate_of(opt_u64 now, opt_u64 prev, double elapsed) noexcept {
    if (!now.has) return now;
    // The subtraction is unsigned: a counter that went back would wrap to an enormous rate.
    if (!prev.has || now.v < prev.v) return opt_u64{0, true};
    return opt_u64{bytes_per_sec(now.v - prev.v, elapsed), true};
}

// Dividing by 1e7 turns nanoseconds into hundredths of a CPU second: 500000000 ns over 2 s gives
// 50 / 2 = 25. Several busy CPUs take it above 100. elapsed must not be 0.
opt_f64 cpu_share_of(opt_u64 now_ns, opt_u64 prev_ns, double elapsed) noexcept {
    opt_f64 share{0, now_ns.has};
    if (now_ns.has && prev_ns.has && now_ns.v >= prev_ns.v)
        share.v = static_cast<double>(now_ns.v - prev_ns.v) / 1e7 / elapsed;
    return share;
}

// "0-3,8,10-11" counts 4 + 1 + 2 = 7. An empty or blank text is malformed, not 0.
int count_cpu_list(const char* text) noexcept {
    const char* p = skip_blanks(text);
    if (!*p) return -1;
    long count = 0;
    while (*p) {
        // strtoul itself would accept leading blanks and a sign, hence the test for a digit first.
        if (*p < '0' || *p > '9') return -1;
        char* end;
        unsigned long first = std::strtoul(p, &end, 10);
        unsigned long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            if (*p < '0' || *p > '9') return -1;
            last = std::strtoul(p, &end, 10);
            p = end;
            if (last < first) return -1;
        }
        count += static_cast<long>(last - first + 1);
        // A larger total is taken as malformed, tested after each range and before the narrowing
        // to int.
        if (count > 1L << 30) return -1;
        if (*p == ',') {
            ++p;
            continue;
        }
        // Without a comma only trailing blanks, such as the file's newline, may follow: "0-3 8" is
        // malformed.
        p = skip_blanks(p);
        if (*p) return -1;
    }
    return static_cast<int>(count);
}

// The result says whether the text was understood, out->has whether there is a limit: "max" gives
// true without a value, an empty text false.
bool parse_limit(const char* text, opt_u64* out) noexcept {
    const char* p = skip_blanks(text);
    out->has = false;
    if (std::strncmp(p, "max", 3) == 0) return true;
    if (*p == '-') return true;  // -1: no limit
    uint64_t v;
    if (*p < '0' || *p > '9' || !io::scan_u64(p, v)) return false;
    // With 4 KiB pages v1 shows no limit as 9223372036854771712, which lies above the constant and
    // so gives no value.
    if (v < kV1Unlimited) *out = opt_u64{v, true};
    return true;
}

// "150000 100000" gives 1.5 cores. A missing or zero period fails and leaves out without a value.
bool parse_cpu_max(const char* text, opt_f64* out) noexcept {
    const char* p = skip_blanks(text);
    out->has = false;
    if (std::strncmp(p, "max", 3) == 0) return true;
    uint64_t quota, period;
    // Evaluated left to right, so period is compared only once its scan has filled it.
    if (*p < '0' || *p > '9' || !io::scan_u64(p, quota) || !io::scan_u64(p, period) ||
        period == 0)
        return false;
    *out = opt_f64{static_cast<double>(quota) / static_cast<double>(period), true};
    return true;
}

void apply_key_line(const char* line, const char* const* keys, opt_u64* values,
                    int count) noexcept {
    for (int i = 0; i < count; ++i) {
        size_t k = std::strlen(keys[i]);
        // The blank after the key must match too, or "anon" would also take the line of
        // "anon_thp".
        if (std::strncmp(line, keys[i], k) != 0 || line[k] != ' ') continue;
        const char* p = line + k;
        values[i].has = io::scan_u64(p, values[i].v);
    }
}

// "8:0 rbytes=4096 wbytes=512 rios=1" adds 4096 and 512. The file has a line per device, so
// calling this for each line sums the devices.
void add_io_stat_line(const char* line, uint64_t* read, uint64_t* write) noexcept {
    // Only text right after a blank is compared, which passes over the device number and matches
    // whole field names.
    for (const char* p = line; (p = std::strchr(p, ' ')) != nullptr;) {
        ++p;
        uint64_t v;
        const char* q;
        if (std::strncmp(p, "rbytes=", 7) == 0) {
            q = p + 7;
            if (io::scan_u64(q, v)) *read += v;
        } else if (std::strncmp(p, "wbytes=", 7) == 0) {
            q = p + 7;
            if (io::scan_u64(q, v)) *write += v;
        }
    }
}

void add_blkio_line(const char* line, uint64_t* read, uint64_t* write) noexcept {
    const char* sp = std::strchr(line, ' ');
    if (!sp) return;  // "Total N"
    const char* p = sp + 1;
    uint64_t* into = nullptr;
    if (std::strncmp(p, "Read ", 5) == 0)
        into = read;
    else if (std::strncmp(p, "Write ", 6) == 0)
        into = write;
    // Sync, Async and Total count the same bytes again, so they are left out. The closing "Total
    // 4096" ends here as well, the text after its blank being the number.
    if (!into) return;
    p = std::strchr(p, ' ');
    uint64_t v;
    if (io::scan_u64(p, v)) *into += v;
}

// The two places are independent: either may be absent or on another version, and its counters
// then stay without a value.
void read_cg_counters(const cg_place& usage, const cg_place& io, cg_counters* out) noexcept {
    *out = cg_counters{};
    char file[kCgFileMax];
    char line[kCgLineMax];
    if (usage.version == 2) {
        const char* keys[] = {"usage_usec"};
        scan_keys(usage.dir, "cpu.stat", keys, &out->usage_ns, 1);
        // Both versions end in nanoseconds: a usage_usec of 250 becomes 250000.
        out->usage_ns.v *= 1000;
    } else if (usage.version == 1) {
        out->usage_ns.has = read_u64_in(usage.dir, "cpuacct.usage", &out->usage_ns.v);
    }
    if (!io.version) return;
    uint64_t read = 0, write = 0;
    // Tells a file that opened but listed no device, which gives 0 bytes, from one that could not
    // be opened, which gives no value.
    bool opened = false;
    if (io.version == 2) {
        int n = std::snprintf(file, sizeof file, "%s/io.stat", io.dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof file) return;
        io::LineReader r = shared_lines(file);
        opened = r.ok();
        while (next_line(r, line, sizeof line)) add_io_stat_line(line, &read, &write);
    } else {
        // The recursive counts include the child cgroups, as v2's do.
        for (const char* name : {"blkio.throttle.io_service_bytes_recursive",
                                 "blkio.throttle.io_service_bytes"}) {
            int n = std::snprintf(file, sizeof file, "%s/%s", io.dir, name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof file) break;
            io::LineReader r = shared_lines(file);
            if (!r.ok()) continue;
            opened = true;
            while (next_line(r, line, sizeof line)) add_blkio_line(line, &read, &write);
            // One file is enough: the second name would add the cgroup's own bytes again.
            break;
        }
    }
    if (!opened) return;
    out->read_bytes = opt_u64{read, true};
    out->write_bytes = opt_u64{write, true};
}

// A cgroup without processes of its own gives 0, an unreadable list no value.
opt_u64 count_procs(const char* dir) noexcept {
    char file[kCgFileMax];
    int n = std::snprintf(file, sizeof file, "%s/cgroup.procs", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) return opt_u64{0, false};
    io::LineReader r(file);
    if (!r.ok()) return opt_u64{0, false};
    uint64_t count = 0;
    char line[64];
    while (next_line(r, line, sizeof line))
        if (line[0]) ++count;
    return opt_u64{count, true};
}

opt_u64 read_memory_current(const cg_place& memory) noexcept {
    if (memory.version == 2) return u64_in(memory, "memory.current");
    // Version 0 comes this way too, and u64_in then returns no value.
    return u64_in(memory, "memory.usage_in_bytes");
}

opt_u64 read_memory_max(const cg_place& memory) noexcept {
    // limit_in sees only the directory, so the version has to be tested here.
    if (!memory.version) return opt_u64{0, false};
    return limit_in(memory.dir, memory.version == 2 ? "memory.max" : "memory.limit_in_bytes");
}

// v1 and v2 share this file name, so no choice by version is needed.
opt_u64 read_pids_current(const cg_place& pids) noexcept { return u64_in(pids, "pids.current"); }

}  // namespace tv
