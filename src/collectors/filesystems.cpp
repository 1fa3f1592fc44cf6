// Mounted file systems from /proc/self/mountinfo, each measured by statvfs.
#include "collectors/filesystems.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collectors/disks.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/attr.h"
#include "io/bounded_statvfs.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"
#include "io/sys.h"

namespace tv {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// One table row. Texts are kept as offsets, so a row can be read only together with the s_text
// contents of the same reading.
struct mount_entry {
    uint32_t device;  // offsets into s_text
    uint32_t mount;
    uint32_t fs;
    // Device numbers as the kernel writes them; write_block_device builds its sysfs path from
    // them.
    uint32_t major;
    uint32_t minor;
    bool read_only;
    bool covered;  // a later mount on the same point hides it
};

heap_table<mount_entry, hooked_heap> s_mounts;
text_arena s_text;
bool s_incomplete;  // the last reading could not hold every mount
query_buffer s_buf{8192};

// Kernel interfaces mounted as file systems: no blocks of user data.
bool is_pseudo_fs(const char* type) noexcept {
    // tmpfs, overlay and squashfs are not in this list, so such mounts are kept as long as statvfs
    // reports blocks for them.
    static const char* const kTypes[] = {
        "proc",       "sysfs",   "cgroup",   "cgroup2", "bpf",       "tracefs",     "debugfs",
        "securityfs", "pstore",  "configfs", "fusectl", "mqueue",    "devpts",      "autofs",
        "binfmt_misc", "nsfs",   "efivarfs", "rpc_pipefs", "selinuxfs", "hugetlbfs",
    };
    for (const char* t : kTypes)
        if (std::strcmp(type, t) == 0) return true;
    return false;
}

// The next blank-separated field of a mountinfo line, cut in place; null at the end.
char* next_field(char*& p) noexcept {
    while (*p == ' ') ++p;
    if (!*p || *p == '\n') return nullptr;
    char* start = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    // The separator becomes the terminator and p moves past it. At the end of the text p stays on
    // the null byte, so further calls keep returning null.
    if (*p) *p++ = '\0';
    return start;
}

// Matches whole items of a comma list: "ro" is found in "ro,noatime" but not in
// "errors=remount-ro", because a match must start an item and end at a comma or the end of the
// text.
bool has_option(const char* options, const char* option) noexcept {
    size_t n = std::strlen(option);
    for (const char* p = options; p && *p;) {
        if (std::strncmp(p, option, n) == 0 && (p[n] == ',' || p[n] == '\0')) return true;
        p = std::strchr(p, ',');
        if (p) ++p;
    }
    return false;
}

// "36 35 98:0 /root /mnt/point rw,noatime shared:1 - ext4 /dev/sda1 rw":
// the optional fields end at "-", then come the type and the source.
bool parse_mount(char* line, mount_entry& e, char** device, char** mount, char** fs) noexcept {
    char* p = line;
    char* f[6];
    for (char*& field : f)
        if (!(field = next_field(p))) return false;
    unsigned major, minor;
    char tail;
    // The extra %c catches trailing characters: "98:0" gives two conversions and passes, "98:0x"
    // gives three and the line is refused.
    if (std::sscanf(f[2], "%u:%u%c", &major, &minor, &tail) != 2) return false;
    char* field;
    // There may be no optional fields or several, so their number is not assumed. A line without
    // "-" leaves field null and is refused below.
    while ((field = next_field(p)) && std::strcmp(field, "-") != 0) {
    }
    if (!field || !(*fs = next_field(p)) || !(*device = next_field(p))) return false;
    *mount = f[4];
    e.major = major;
    e.minor = minor;
    // f[5] holds the options of this mount; the file system's own options after the source are not
    // consulted.
    e.read_only = has_option(f[5], "ro");
    // Decoding has to follow the splitting: a path holding "\040" would otherwise gain a real
    // blank and be cut into two fields. The text only shrinks, so it fits in place.
    decode_mount_escapes(*device);
    decode_mount_escapes(*mount);
    return true;
}

void add_mount(char* line) noexcept {
    mount_entry e{};
    char *device, *mount, *fs;
    if (!parse_mount(line, e, &device, &mount, &fs) || is_pseudo_fs(fs)) return;
    e.device = s_text.add(device, std::strlen(device));
    e.mount = s_text.add(mount, std::strlen(mount));
    e.fs = s_text.add(fs, std::strlen(fs));
    if (e.device == UINT32_MAX || e.mount == UINT32_MAX || e.fs == UINT32_MAX) {
        s_incomplete = true;
        return;
    }
    for (uint32_t i = 0; i < s_mounts.count; ++i)
        if (std::strcmp(s_text.at(s_mounts.data[i].mount), mount) == 0) s_mounts.data[i].covered = true;
    if (mount_entry* slot = s_mounts.push())
        *slot = e;
    else
        s_incomplete = true;
}

bool read_mounts() noexcept {
    s_mounts.clear();
    s_text.clear();
    s_incomplete = false;
    io::LineReader file = shared_lines(kMountInfo);
    if (!file.ok()) return false;
    char line[8192];
    bool in_long_line = false;
    while (file.next(line, sizeof line)) {
        bool whole = std::strchr(line, '\n') != nullptr;
        // Only the start of a long line (a long option list) holds the fields read.
        if (!in_long_line) add_mount(line);
        in_long_line = !whole;
    }
    return true;
}

// df's Use%: used over the space an unprivileged user could fill, rounded up.
bool df_percent(uint64_t used, uint64_t avail, uint64_t* out) noexcept {
    // 128 bits keep both the sum and the product by 100 from wrapping. Example: used 1, avail 2
    // gives 100 / 3 = 33 remainder 1, so 34.
    unsigned __int128 all = static_cast<unsigned __int128>(used) + avail;
    if (all == 0) return false;
    unsigned __int128 u100 = static_cast<unsigned __int128>(used) * 100;
    *out = static_cast<uint64_t>(u100 / all + (u100 % all != 0));
    return true;
}

// The block device under the mount, from the kernel's name for its numbers
// (major 0: no device, as for tmpfs and overlay).
void write_block_device(strbuf* b, const mount_entry& e) noexcept {
    char dir[64], name[128];
    // Numbers 8:1 give /sys/dev/block/8:1, whose uevent file names the device.
    std::snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", e.major, e.minor);
    bool known = e.major != 0 && io::read_attr_key(dir, "uevent", "DEVNAME", name, sizeof name);
    json_text_or_null(b, known ? name : nullptr);
}

void write_mount(strbuf* b, const mount_entry& e, const struct statvfs& st) noexcept {
    // statvfs counts blocks in units of f_frsize; f_bsize serves when that is zero.
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    uint64_t blocks = st.f_blocks;
    // Guards the unsigned subtraction against a file system that reports more free than total
    // blocks.
    uint64_t used = blocks >= st.f_bfree ? blocks - st.f_bfree : 0;
    // f_bavail leaves out blocks reserved for root. With 100 blocks, 10 free and 5 available, used
    // is 90 and the percentage is 90 of 95, rounded up to 95, not 90 of 100.
    uint64_t avail = st.f_bavail;
    strbuf_append_literal(b, "{\"device\":");
    json_text_or_null(b, s_text.at(e.device));
    strbuf_append_literal(b, ",\"mount\":");
    json_text_or_null(b, s_text.at(e.mount));
    strbuf_append_literal(b, ",\"fs\":");
    json_text_or_null(b, s_text.at(e.fs));
    strbuf_append_literal(b, ",\"read_only\":");
    json_bool(b, e.read_only);
    strbuf_append_literal(b, ",\"total\":");
    strbuf_append_u64(b, blocks * unit);
    strbuf_append_literal(b, ",\"used\":");
    strbuf_append_u64(b, used * unit);
    strbuf_append_literal(b, ",\"free\":");
    strbuf_append_u64(b, avail * unit);
    uint64_t pct = 0;
    strbuf_append_literal(b, ",\"percent\":");
    bool has_pct = df_percent(used, avail, &pct);
    json_fixed_or_null(b, has_pct, static_cast<double>(pct), 2);

    uint64_t files = st.f_files, ffree = st.f_ffree;
    uint64_t iused = files >= ffree ? files - ffree : 0;
    strbuf_append_literal(b, ",\"inodes_total\":");
    strbuf_append_u64(b, files);
    strbuf_append_literal(b, ",\"inodes_used\":");
    strbuf_append_u64(b, iused);
    strbuf_append_literal(b, ",\"inodes_free\":");
    strbuf_append_u64(b, ffree);
    strbuf_append_literal(b, ",\"inodes_percent\":");
    // A file system that reports no inode total has no meaningful percentage, even if its free
    // count is not zero. pct may still hold the block figure then, so has_ipct must decide.
    bool has_ipct = files != 0 && df_percent(iused, ffree, &pct);
    json_fixed_or_null(b, has_ipct, static_cast<double>(pct), 2);
    strbuf_append_literal(b, ",\"block_device\":");
    write_block_device(b, e);
    strbuf_append_literal(b, "}");
}

// Whether a mount's statvfs answered with a file system to show; one that
// does not answer in time is left out, and said so.
bool answered(const char* mount, int rc, int err, const struct statvfs& st) noexcept {
    if (rc == 0) return st.f_blocks != 0;
    if (err == ETIMEDOUT) telvar_set_error("Mount point not answering: %s", mount);
    return false;
}

bool measure(const char* mount, struct statvfs* st) noexcept {
    int rc = io::bounded_statvfs(mount, st);
    return answered(mount, rc, errno, *st);
}

}  // namespace

bool write_filesystems(strbuf* b) noexcept {
    if (!read_mounts()) {
        telvar_set_error("Failed to open %s", kMountInfo);
        strbuf_append_literal(b, "[]");
        return false;
    }
    strbuf_append_literal(b, "[");
    bool first = true;
    for (uint32_t i = 0; i < s_mounts.count; ++i) {
        const mount_entry& e = s_mounts.data[i];
        if (e.covered) continue;
        struct statvfs st;
        if (!measure(s_text.at(e.mount), &st)) continue;
        if (!first) strbuf_append_literal(b, ",");
        first = false;
        write_mount(b, e, st);
    }
    strbuf_append_literal(b, "]");
    // A list with mounts missing would pass for the whole machine.
    if (s_incomplete) b->cut = true;
    return true;
}

// ---- the metrics families ----
//
// Each family lists every file system, so a family's samples stand together:
// the mounts are measured once into a table and the families written from it.

namespace {

struct measured_mount {
    uint32_t mount;  // position in s_mounts
    uint64_t v[6];   // size, free, avail, files, files free, read-only
};
heap_table<measured_mount, hooked_heap> s_measured;

// A measured mount's row; false when the table cannot grow.
bool keep_measured(uint32_t i, const struct statvfs& st) noexcept {
    measured_mount* m = s_measured.push();
    if (!m) return false;
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    *m = measured_mount{i, {st.f_blocks * unit, st.f_bfree * unit, st.f_bavail * unit, st.f_files,
                            st.f_ffree, s_mounts.data[i].read_only ? 1u : 0u}};
    return true;
}

// False when the mount table cannot be read or a file system not be kept.
// The mounts are measured several at once: each statvfs costs a worker's
// wake-up, and one wait covers a wave of them.
bool measure_every_mount() noexcept {
    s_measured.clear();
    if (!read_mounts()) return false;
    constexpr size_t wave = io::k_statvfs_wave;
    uint32_t at[wave];
    const char* paths[wave];
    struct statvfs st[wave];
    int rc[wave], err[wave];
    for (uint32_t i = 0; i < s_mounts.count;) {
        size_t n = 0;
        for (; i < s_mounts.count && n < wave; ++i) {
            if (s_mounts.data[i].covered) continue;
            at[n] = i;
            paths[n++] = s_text.at(s_mounts.data[i].mount);
        }
        shared_statvfs_each(paths, n, st, rc, err);
        for (size_t k = 0; k < n; ++k)
            if (answered(paths[k], rc[k], err[k], st[k]) && !keep_measured(at[k], st[k])) return false;
    }
    return true;
}

}  // namespace

void write_filesystem_metrics(Exposition& e) noexcept {
    if (e.names() == expo_names::node) return;  // nothing of these there: no statvfs
    static const struct {
        const char* name;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {"telvar_filesystem_size_bytes", "bytes", "File system size."},
        {"telvar_filesystem_free_bytes", "bytes", "Free space, the blocks reserved for root included."},
        {"telvar_filesystem_avail_bytes", "bytes", "Space available to unprivileged users."},
        {"telvar_filesystem_files", nullptr, "Inodes."},
        {"telvar_filesystem_files_free", nullptr, "Free inodes."},
        {"telvar_filesystem_readonly", nullptr, "1 for a file system mounted read-only."},
    };
    if (!measure_every_mount()) return;
    for (int i = 0; i < 6; ++i) {
        // The node exporter's names have its own choice of mounts
        // (filesystem_stats.cpp).
        e.family(kFamilies[i].name, "", expo_type::gauge, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_measured.count; ++k) {
            const measured_mount& m = s_measured.data[k];
            const mount_entry& f = s_mounts.data[m.mount];
            expo_label l[] = {{"device", s_text.at(f.device)},
                              {"mountpoint", s_text.at(f.mount)},
                              {"fstype", s_text.at(f.fs)}};
            e.sample(l, 3, m.v[i]);
        }
    }
}

void filesystems_release() noexcept {
    s_mounts.release();
    s_text.release();
    s_measured.release();
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_filesystems(void) noexcept {
    // Taken before s_buf and the mount tables are touched, as all of them are static.
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    // The result can be ignored: on failure the function has already set the error and written an
    // empty list.
    write_filesystems(b);
    return strbuf_text_or(b, "[]");
}
