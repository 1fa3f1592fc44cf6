/*
 * Turns init's mount table into gauges in three steps: read and filter the lines, measure the kept
 * mounts with statvfs, then write family by family. The steps share s_rows and s_texts, which
 * read_mounts clears and refills on each call, so label pointers and offsets last only until the
 * next reading. A table that cannot be read or held in full yields no family, while a mount that
 * statvfs fails on keeps its row and is marked as an error.
 */
#include "collectors/filesystem_stats.h"

#include <sys/statvfs.h>

#include <cstring>
#include <initializer_list>

#include "collectors/disks.h"
#include "core/shared_reading.h"
#include "core/tables.h"
#include "io/bounded_statvfs.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// v[0] to v[4] are set only when statvfs succeeds, so check error before reading them; v[5] comes
// from the mount options. The order of v must match kFamilies.
struct mount_row {
    uint32_t device, mount, type;  // offsets in s_texts
    bool error;
    uint64_t v[6];  // size, free, avail, files, files free, read-only
};

text_arena s_texts;
heap_table<mount_row, hooked_heap> s_rows;

// Whether mount is dir itself or below it.
bool at_or_below(const char* mount, const char* dir) noexcept {
    size_t n = std::strlen(dir);
    // The character after the prefix decides: /dev and /dev/shm match /dev, /devices does not.
    return std::strncmp(mount, dir, n) == 0 && (mount[n] == '\0' || mount[n] == '/');
}

// Strictly below dir.
bool below(const char* mount, const char* dir) noexcept {
    size_t n = std::strlen(dir);
    return std::strncmp(mount, dir, n) == 0 && mount[n] == '/' && mount[n + 1] != '\0';
}

// Compares whole options, so "rw,errors=remount-ro" is not read-only: its parts are 2 and 17
// characters long and neither is "ro".
bool read_only(const char* options) noexcept {
    size_t n = std::strcspn(options, ",");
    for (;;) {
        if (n == 2 && std::strncmp(options, "ro", 2) == 0) return true;
        if (!options[n]) return false;
        options += n + 1;
        n = std::strcspn(options, ",");
    }
}

// Stops two samples with equal label sets in one family. The first of equal lines wins, its
// read-only flag included; the same mount point with another device or type is a row of its own.
bool listed(const char* device, const char* mount, const char* type) noexcept {
    for (uint32_t i = 0; i < s_rows.count; ++i) {
        const mount_row& r = s_rows.data[i];
        if (std::strcmp(s_texts.at(r.mount), mount) == 0 &&
            std::strcmp(s_texts.at(r.device), device) == 0 && std::strcmp(s_texts.at(r.type), type) == 0)
            return true;
    }
    return false;
}

// One line of the mount table: device, mount point, type, options.
bool add_mount(char* line) noexcept {
    char* fields[4];
    char* p = line;
    for (char*& f : fields) {
        while (*p == ' ' || *p == '\t') ++p;
        // A line with fewer than four fields is skipped and still returns true, since false ends
        // the whole reading.
        if (!*p || *p == '\n') return true;
        f = p;
        p += std::strcspn(p, " \t\n");
        if (*p) *p++ = '\0';
    }
    // Decoded only after the split: a space in a path stands as \040 in the table and would
    // otherwise cut the field in two. The filters and listed() then compare decoded text.
    decode_mount_escapes(fields[0]);
    decode_mount_escapes(fields[1]);
    if (filesystem_mount_left_out(fields[1]) || filesystem_type_left_out(fields[2]) ||
        listed(fields[0], fields[1], fields[2]))
        return true;
    mount_row* r = s_rows.push();
    if (!r) return false;
    r->device = s_texts.add(fields[0], std::strlen(fields[0]));
    r->mount = s_texts.add(fields[1], std::strlen(fields[1]));
    r->type = s_texts.add(fields[2], std::strlen(fields[2]));
    // The row was pushed before its texts were stored, so it is taken back here; otherwise it
    // would hold an offset that leads nowhere.
    if (r->device == UINT32_MAX || r->mount == UINT32_MAX || r->type == UINT32_MAX) {
        --s_rows.count;
        return false;
    }
    r->error = false;
    r->v[5] = read_only(fields[3]) ? 1 : 0;
    return true;
}

// Every row's figures, several mounts at once: each statvfs costs a
// worker's wake-up, and one wait covers a wave of them.
void measure_rows() noexcept {
    constexpr size_t wave = io::k_statvfs_wave;
    const char* paths[wave];
    struct statvfs st[wave];
    int rc[wave], err[wave];
    for (uint32_t i = 0; i < s_rows.count; i += wave) {
        // The last wave may be short: if wave were 8, 19 rows would go as 8, 8 and 3.
        size_t n = s_rows.count - i < wave ? s_rows.count - i : wave;
        for (size_t k = 0; k < n; ++k) paths[k] = s_texts.at(s_rows.data[i + k].mount);
        shared_statvfs_each(paths, n, st, rc, err);
        for (size_t k = 0; k < n; ++k) {
            mount_row& r = s_rows.data[i + k];
            if (rc[k] != 0) {
                r.error = true;
                continue;
            }
            // statvfs counts blocks in f_frsize units, with f_bsize as the fallback when that is
            // 0: 1000 blocks of 4096 give 4096000 bytes.
            uint64_t unit = st[k].f_frsize ? st[k].f_frsize : st[k].f_bsize;
            r.v[0] = st[k].f_blocks * unit;
            r.v[1] = st[k].f_bfree * unit;
            r.v[2] = st[k].f_bavail * unit;
            r.v[3] = st[k].f_files;
            r.v[4] = st[k].f_ffree;
        }
    }
}

// False when the table does not open or a mount could not be kept.
bool read_table(const char* path, bool* opened) noexcept {
    io::LineReader file = shared_lines(path);
    *opened = file.ok();
    if (!file.ok()) return false;
    char line[4096];
    while (file.next(line, sizeof line))
        if (!add_mount(line)) return false;
    return true;
}

bool read_mounts() noexcept {
    s_rows.clear();
    s_texts.clear();
    // init's table: the machine's mounts, whatever namespace the caller is in.
    bool opened;
    // The fallback runs only when the first table did not open, so it starts with empty tables. A
    // table that opened but could not be kept in full is not tried again, as its rows are already
    // in s_rows.
    bool read = read_table("/proc/1/mounts", &opened) ||
                (!opened && read_table("/proc/self/mounts", &opened));
    if (read) measure_rows();
    return read;
}

}  // namespace

bool filesystem_mount_left_out(const char* mount) noexcept {
    for (const char* dir : {"/dev", "/proc", "/run", "/sys", "/mnt", "/media"})
        if (at_or_below(mount, dir)) return true;
    // The store directory itself stays, as it may be a disk of its own; only mounts beneath it are
    // dropped.
    return below(mount, "/var/lib/docker") || below(mount, "/var/lib/containers/storage");
}

bool filesystem_type_left_out(const char* type) noexcept {
    static const char* const kTypes[] = {
        "autofs", "binfmt_misc", "bpf",    "cgroup",   "cgroup2",    "configfs",  "debugfs",
        "devpts", "devtmpfs",    "fusectl", "hugetlbfs", "iso9660",  "mqueue",    "nsfs",
        "overlay", "proc",       "procfs", "pstore",   "rpc_pipefs", "securityfs", "selinuxfs",
        "squashfs", "sysfs",     "tracefs"};
    for (const char* t : kTypes)
        if (std::strcmp(type, t) == 0) return true;
    return false;
}

void write_filesystem_stats_metrics(Exposition& e) noexcept {
    static const struct {
        const char* node_name;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {"node_filesystem_size_bytes", "bytes", "File system size."},
        {"node_filesystem_free_bytes", "bytes", "Free space, the blocks reserved for root included."},
        {"node_filesystem_avail_bytes", "bytes", "Space available to unprivileged users."},
        {"node_filesystem_files", nullptr, "Inodes."},
        {"node_filesystem_files_free", nullptr, "Free inodes."},
        {"node_filesystem_readonly", nullptr, "1 for a file system mounted read-only."},
    };
    if (!read_mounts()) return;
    bool node = e.names() == expo_names::node;
    auto labels = [](const mount_row& r, expo_label* l) {
        l[0] = {"device", s_texts.at(r.device)};
        l[1] = {"fstype", s_texts.at(r.type)};
        l[2] = {"mountpoint", s_texts.at(r.mount)};
    };
    expo_label l[3];
    // Under telvar's names the file system families have the figures.
    for (int i = 0; node && i < 6; ++i) {
        e.family(kFamilies[i].node_name, expo_type::gauge, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_rows.count; ++k) {
            // The figures of a failed row were never set; it appears only in the error family
            // below.
            if (s_rows.data[k].error) continue;
            labels(s_rows.data[k], l);
            e.sample(l, 3, s_rows.data[k].v[i]);
        }
    }
    e.family("telvar_filesystem_device_error", "node_filesystem_device_error", expo_type::gauge,
             nullptr, "1 when the file system could not be measured.");
    // Measured mounts get a 0 here, so this family has a sample for each row.
    for (uint32_t k = 0; k < s_rows.count; ++k) {
        labels(s_rows.data[k], l);
        e.sample(l, 3, uint64_t{s_rows.data[k].error ? 1u : 0u});
    }
}

// Rows are offsets into s_texts, so both go together.
void filesystem_stats_release() noexcept {
    s_rows.release();
    s_texts.release();
}

}  // namespace tv
