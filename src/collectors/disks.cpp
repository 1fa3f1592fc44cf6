// Mounted file systems: space from statvfs, I/O rates from /proc/diskstats.
#include "collectors/disks.h"

#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/bounded_statvfs.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {

int io_prev_find(const io_prev_t* table, int count, const char* name) noexcept {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(table[i].name, name) == 0) return i;
    return -1;
}

int io_prev_append(io_prev_t* table, int* count, int capacity, const char* name) noexcept {
    if (*count >= capacity) return -1;
    io_prev_t& e = table[*count];
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.io.forget();
    return (*count)++;
}

unsigned io_rates(io_prev_t* e, const reading_clock& clock, uint64_t in_bytes,
                  uint64_t out_bytes, uint64_t* in_sec, uint64_t* out_sec) noexcept {
    const uint64_t now[2] = {in_bytes, out_bytes};
    window_from from = e->io.step(clock, now);
    unsigned set = 0;
    uint64_t d;
    if (counter_diff(from, 0, in_bytes, &d)) {
        *in_sec = bytes_per_sec(d, from.seconds);
        set |= 1;
    }
    if (counter_diff(from, 1, out_bytes, &d)) {
        *out_sec = bytes_per_sec(d, from.seconds);
        set |= 2;
    }
    return set;
}

int io_prev_keep_seen(io_prev_t* table, int count, const bool* seen) noexcept {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (!seen[i]) continue;
        if (kept != i) table[kept] = table[i];
        ++kept;
    }
    return kept;
}

uint64_t bytes_per_sec(uint64_t diff, double elapsed) noexcept {
    double rate = static_cast<double>(diff) / elapsed;
    // 2^64: anything at or above it does not fit (a tiny elapsed on a huge jump).
    if (!(rate < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(rate);
}

namespace {

io_prev_t s_disk_io_prev[TELVAR_MAX_DISKS];
int s_disk_io_count;

// scanf's %Ns: skips white space, then takes at most width non-blank bytes.
bool scan_word(const char*& p, char* out, size_t width) noexcept {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    size_t n = 0;
    while (p[n] && n < width && !std::isspace(static_cast<unsigned char>(p[n]))) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    p += n;
    return n > 0;
}

}  // namespace

// The mount table writes blank, tab, newline and backslash in paths as octal
// escapes; turn them back into the characters so statvfs finds the path and
// the caller sees the real name.
void decode_mount_escapes(char* s) noexcept {
    char* out = s;
    for (const char* p = s; *p;) {
        if (p[0] == '\\' && p[1] && p[2] && p[3]) {
            char c = 0;
            if (std::strncmp(p + 1, "040", 3) == 0) c = ' ';
            else if (std::strncmp(p + 1, "011", 3) == 0) c = '\t';
            else if (std::strncmp(p + 1, "012", 3) == 0) c = '\n';
            else if (std::strncmp(p + 1, "134", 3) == 0) c = '\\';
            if (c) {
                *out++ = c;
                p += 4;
                continue;
            }
        }
        *out++ = *p++;
    }
    *out = '\0';
}

namespace {

// Virtual and memory-backed file systems that hold no user data.
bool is_pseudo_fs(const char* type) noexcept {
    static const char* const kTypes[] = {
        "proc",   "sysfs",     "devpts",  "tmpfs",   "devtmpfs",   "cgroup",  "cgroup2",
        "pstore", "bpf",       "autofs",  "mqueue",  "hugetlbfs",  "debugfs", "tracefs",
        "securityfs", "fusectl", "configfs", "ramfs", "squashfs",
    };
    for (const char* t : kTypes)
        if (std::strcmp(type, t) == 0) return true;
    return false;
}

bool is_kernel_mount_point(const char* mount) noexcept {
    return io::starts_with(mount, "/proc") || io::starts_with(mount, "/sys") ||
           io::starts_with(mount, "/dev");
}

bool mount_listed(const telvar_disk_t* records, int count, const char* mount) noexcept {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(records[i].mount, mount) == 0) return true;
    return false;
}

// Text after the last "/" of the device; a container's root (overlay, or the
// kernel's /dev/root alias) is called "root".
const char* short_device_name(const char* device, bool is_root) noexcept {
    const char* slash = std::strrchr(device, '/');
    const char* name = slash ? slash + 1 : device;
    if (is_root && (!*name || std::strcmp(name, "root") == 0 || std::strcmp(name, "overlay") == 0))
        return "root";
    return name;
}

// One mount-table line; true when it filled records[count].
bool read_mount(const char* line, telvar_disk_t* records, int count) noexcept {
    char device[256], mount[256], type[64], options[256];
    const char* p = line;
    if (!scan_word(p, device, 255) || !scan_word(p, mount, 255) || !scan_word(p, type, 63))
        return false;
    scan_word(p, options, 255);  // not used
    decode_mount_escapes(device);
    decode_mount_escapes(mount);

    bool is_root = std::strcmp(mount, "/") == 0;
    if (!is_root && (is_pseudo_fs(type) || is_kernel_mount_point(mount))) return false;
    if (mount_listed(records, count, mount)) return false;
    struct statvfs st;
    if (io::bounded_statvfs(mount, &st) != 0) {
        if (errno == ETIMEDOUT) telvar_set_error("Mount point not answering: %s", mount);
        return false;
    }

    telvar_disk_t& d = records[count];
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.name, sizeof d.name, "%.63s", short_device_name(device, is_root));
    std::snprintf(d.mount, sizeof d.mount, "%s", mount);
    std::snprintf(d.fs, sizeof d.fs, "%.31s", type);
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    d.total = static_cast<uint64_t>(st.f_blocks) * unit;
    d.free = static_cast<uint64_t>(st.f_bavail) * unit;
    // Used as df counts it: blocks not free at all. Blocks kept for root are
    // neither used nor free to an ordinary user, so used + free can be below total.
    d.used = st.f_blocks >= st.f_bfree ? static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit : 0;
    return true;
}

bool is_whole_disk(const char* dev) noexcept {
    return std::strcmp(dev, "sda") == 0 || std::strcmp(dev, "nvme0n1") == 0 ||
           std::strcmp(dev, "vda") == 0;
}

// "%d %d %63s" then up to eight counters; the number of conversions.
int scan_diskstats(const char* line, char* dev, uint64_t* counters) noexcept {
    const char* p = line;
    int64_t num;
    if (!io::scan_i64(p, num)) return 0;
    if (!io::scan_i64(p, num)) return 1;
    if (!scan_word(p, dev, 63)) return 2;
    int n = 3;
    for (int i = 0; i < 8 && io::scan_u64(p, counters[i]); ++i) ++n;
    return n;
}

bool device_matches(const telvar_disk_t& d, const char* dev) noexcept {
    return std::strcmp(d.name, dev) == 0 ||
           (std::strcmp(d.name, "root") == 0 && is_whole_disk(dev));
}

// The device's rates, measured once and shown by every mount of it (a bind
// mount shows the same device). A device no mount shows keeps no entry, so
// its first row back starts a new reading rather than spreading what was
// read in between over one window.
void apply_diskstats(telvar_disk_t* records, int count, const char* dev, uint64_t rd,
                     uint64_t wr, const reading_clock& clock, bool* seen) noexcept {
    int first = -1;
    for (int i = 0; i < count && first < 0; ++i)
        if (device_matches(records[i], dev)) first = i;
    if (first < 0) return;
    int idx = io_prev_find(s_disk_io_prev, s_disk_io_count, dev);
    if (idx < 0) idx = io_prev_append(s_disk_io_prev, &s_disk_io_count, TELVAR_MAX_DISKS, dev);
    if (idx < 0) return;
    seen[idx] = true;
    uint64_t rd_sec = 0, wr_sec = 0;
    unsigned set = io_rates(&s_disk_io_prev[idx], clock, rd, wr, &rd_sec, &wr_sec);
    for (int i = first; i < count; ++i) {
        if (!device_matches(records[i], dev)) continue;
        if (set & 1) records[i].read_bytes_sec = rd_sec;
        if (set & 2) records[i].write_bytes_sec = wr_sec;
    }
}

void read_diskstats(telvar_disk_t* records, int count, const reading_clock& clock) noexcept {
    io::LineReader file("/proc/diskstats");
    if (!file.ok()) return;
    bool seen[TELVAR_MAX_DISKS] = {};
    char line[512];
    while (file.next(line, sizeof line)) {
        char dev[64];
        uint64_t c[8];
        int n = scan_diskstats(line, dev, c);
        if (n < 3) continue;
        if (n < 10) {
            // Still listed, so its counters stay.
            int idx = io_prev_find(s_disk_io_prev, s_disk_io_count, dev);
            if (idx >= 0) seen[idx] = true;
            continue;
        }
        apply_diskstats(records, count, dev, c[2] * 512, c[6] << 9, clock, seen);
    }
    s_disk_io_count = io_prev_keep_seen(s_disk_io_prev, s_disk_io_count, seen);
}

}  // namespace
}  // namespace tv

void serialize_disks(strbuf* b, const telvar_disk_t* disks, int count) noexcept {
    strbuf_append(b, "[");
    for (int i = 0; i < count; ++i) {
        const telvar_disk_t& d = disks[i];
        strbuf_append(b, i ? ",{\"name\":\"" : "{\"name\":\"");
        strbuf_append_escaped_json(b, d.name);
        strbuf_append(b, "\",\"mount\":\"");
        strbuf_append_escaped_json(b, d.mount);
        strbuf_append(b, "\",\"fs\":\"");
        strbuf_append_escaped_json(b, d.fs);
        strbuf_printf(b,
                      "\",\"total\":%llu,\"used\":%llu,\"free\":%llu,\"read_bytes_sec\":%llu,"
                      "\"write_bytes_sec\":%llu}",
                      (unsigned long long)d.total, (unsigned long long)d.used,
                      (unsigned long long)d.free, (unsigned long long)d.read_bytes_sec,
                      (unsigned long long)d.write_bytes_sec);
    }
    strbuf_append(b, "]");
}

int tv::collect_disks(telvar_disk_t* records, int* out_count, int capacity,
                      const reading_clock& clock) noexcept {
    if (!records || !out_count || capacity < 1) return -1;
    *out_count = 0;
    // /etc/mtab stands in on systems whose /proc is not mounted.
    int fd = tv::io::open_file("/proc/mounts");
    if (fd < 0) fd = tv::io::open_file("/etc/mtab");
    if (fd < 0) {
        telvar_set_error("Failed to open /proc/mounts");
        return -1;
    }
    int count = 0;
    {
        tv::io::LineReader mounts(fd);
        char line[512];
        while (count < capacity && mounts.next(line, sizeof line))
            if (tv::read_mount(line, records, count)) ++count;
    }
    tv::read_diskstats(records, count, clock);
    *out_count = count;
    return 0;
}

extern "C" int telvar_collect_disks(telvar_disk_t* records, int* out_count, int capacity,
                                    double elapsed) noexcept {
    return tv::collect_disks(records, out_count, capacity, tv::caller_clock(elapsed));
}

namespace tv {
telvar_disk_t s_disks[TELVAR_MAX_DISKS];
int s_disks_count;
}  // namespace tv
