/*
 * Reads /proc/diskstats into a table of devices, then writes one metric family after another from
 * it. parse_line and diskstats_device_left_out decide which lines enter the table, and read_disks
 * refills it at the start of each write_diskstats_metrics call, so the family loop and write_info
 * see the same reading. kFamilies ties a counter's position in the line to its names, type and
 * conversion. write_info comes last and adds what udev's database holds for each device number.
 */
#include "collectors/diskstats.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

// The counters after the name, in the kernel's order: reads, reads merged,
// sectors read, read ms, writes, writes merged, sectors written, write ms,
// in flight, io ms, weighted io ms; since 4.18 discards, discards merged,
// sectors discarded, discard ms; since 5.5 flushes, flush ms.
constexpr int kCounters = 17;

struct disk {
    char name[64];
    uint32_t major, minor;
    int count;  // counters the line gave
    // Only the first count entries are set by parse_line, so an index must be checked against
    // count before it is read.
    uint64_t c[kCounters];
};

heap_table<disk, hooked_heap> s_disks;

// How a raw counter becomes a sample. Sectors in this kernel file are 512 bytes whatever the
// device's own block size, so 2048 become 1048576 bytes; 1500 ms become 1.5 seconds. Both go out
// as double, while as_is keeps the integer.
enum scale { as_is, sectors_to_bytes, ms_to_seconds };

struct disk_family {
    const char* telvar_name;  // null: the block device families have it
    const char* node_name;
    expo_type type;
    const char* unit;
    // Index into disk::c, counted from zero, so it must stay below kCounters.
    int counter;
    scale how;
    const char* help;
};

const disk_family kFamilies[] = {
    {nullptr, "node_disk_reads_completed", expo_type::counter, nullptr, 0, as_is, "Reads completed."},
    {"telvar_disk_reads_merged", "node_disk_reads_merged", expo_type::counter, nullptr, 1, as_is,
     "Reads merged with adjacent ones."},
    {nullptr, "node_disk_read_bytes", expo_type::counter, "bytes", 2, sectors_to_bytes, "Bytes read."},
    {nullptr, "node_disk_read_time_seconds", expo_type::counter, "seconds", 3, ms_to_seconds,
     "Seconds spent reading."},
    {nullptr, "node_disk_writes_completed", expo_type::counter, nullptr, 4, as_is, "Writes completed."},
    {"telvar_disk_writes_merged", "node_disk_writes_merged", expo_type::counter, nullptr, 5, as_is,
     "Writes merged with adjacent ones."},
    {nullptr, "node_disk_written_bytes", expo_type::counter, "bytes", 6, sectors_to_bytes,
     "Bytes written."},
    {nullptr, "node_disk_write_time_seconds", expo_type::counter, "seconds", 7, ms_to_seconds,
     "Seconds spent writing."},
    {nullptr, "node_disk_io_now", expo_type::gauge, nullptr, 8, as_is, "I/O requests in flight."},
    {nullptr, "node_disk_io_time_seconds", expo_type::counter, "seconds", 9, ms_to_seconds,
     "Seconds the device was busy."},
    {"telvar_disk_io_time_weighted_seconds", "node_disk_io_time_weighted_seconds",
     expo_type::counter, "seconds", 10, ms_to_seconds,
     "Seconds spent on I/O weighted by the requests in flight."},
    {"telvar_disk_discards_completed", "node_disk_discards_completed", expo_type::counter, nullptr,
     11, as_is, "Discards completed."},
    {"telvar_disk_discards_merged", "node_disk_discards_merged", expo_type::counter, nullptr, 12,
     as_is, "Discards merged with adjacent ones."},
    {"telvar_disk_discarded_sectors", "node_disk_discarded_sectors", expo_type::counter, nullptr,
     13, as_is, "Sectors discarded."},
    {"telvar_disk_discard_time_seconds", "node_disk_discard_time_seconds", expo_type::counter,
     "seconds", 14, ms_to_seconds, "Seconds spent discarding."},
    {"telvar_disk_flush_requests", "node_disk_flush_requests", expo_type::counter, nullptr, 15,
     as_is, "Flush requests completed."},
    {"telvar_disk_flush_requests_time_seconds", "node_disk_flush_requests_time_seconds",
     expo_type::counter, "seconds", 16, ms_to_seconds, "Seconds spent flushing."},
};

bool all_digits(const char* s) noexcept {
    // An empty string is no number; this is what keeps the whole disk sda while sda1 is left out.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Digits at s, then the rest; the position after them, or null without any.
const char* skip_digits(const char* s) noexcept {
    const char* p = s;
    while (*p >= '0' && *p <= '9') ++p;
    return p == s ? nullptr : p;
}

bool parse_line(const char* line, disk* d) noexcept {
    const char* p = line;
    uint64_t major, minor;
    // The numbers are scanned as 64 bits, so the range is checked before they are narrowed to 32
    // below.
    if (!io::scan_u64(p, major) || !io::scan_u64(p, minor) || major > UINT32_MAX ||
        minor > UINT32_MAX)
        return false;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = std::strcspn(p, " \t\n");
    // At most 63 bytes fit beside the terminator. A longer name drops the line, since a shortened
    // one could equal another device's.
    if (n == 0 || n >= sizeof d->name) return false;
    std::memcpy(d->name, p, n);
    d->name[n] = '\0';
    p += n;
    d->major = static_cast<uint32_t>(major);
    d->minor = static_cast<uint32_t>(minor);
    d->count = 0;
    while (d->count < kCounters && io::scan_u64(p, d->c[d->count])) ++d->count;
    // Eleven counters are what kernels before 4.18 give; the discard and flush counters after them
    // are optional.
    return d->count >= 11;
}

bool read_disks() noexcept {
    s_disks.clear();
    io::LineReader file = shared_lines("/proc/diskstats");
    if (!file.ok()) return false;
    char line[512];
    while (file.next(line, sizeof line)) {
        disk d;
        if (!parse_line(line, &d) || diskstats_device_left_out(d.name)) continue;
        disk* slot = s_disks.push();
        // Without room for a device the whole reading fails, so no partial list of disks is
        // written.
        if (!slot) return false;
        *slot = d;
    }
    return true;
}

// The udev names of a disk (E:KEY=value lines of its database entry).
struct udev_names {
    char path[256], model[128], revision[64], serial[128], wwn[64];
};

// Looks the disk up by its numbers: 8:0 is read from /run/udev/data/b8:0. The names are emptied
// first because write_info reuses one udev_names for all disks, and a disk without an entry would
// otherwise show the previous one's names.
void read_udev(const disk& d, udev_names* u) noexcept {
    *u = udev_names{};
    char file[64];
    std::snprintf(file, sizeof file, "/run/udev/data/b%u:%u", d.major, d.minor);
    io::LineReader db(file);
    if (!db.ok()) return;
    struct key {
        const char* prefix;
        char* out;
        size_t cap;
    } keys[] = {{"E:ID_PATH=", u->path, sizeof u->path},
                {"E:ID_MODEL=", u->model, sizeof u->model},
                {"E:ID_REVISION=", u->revision, sizeof u->revision},
                {"E:ID_SERIAL_SHORT=", u->serial, sizeof u->serial},
                {"E:ID_WWN=", u->wwn, sizeof u->wwn}};
    char line[512];
    while (db.next(line, sizeof line)) {
        // Cuts the line at its newline, which would otherwise end up in the label; without one
        // this rewrites the terminator.
        line[std::strcspn(line, "\n")] = '\0';
        // The equals sign belongs to each prefix, so a key such as ID_MODEL_ID does not match
        // ID_MODEL.
        for (const key& k : keys)
            if (io::starts_with(line, k.prefix)) io::copy_text(k.out, k.cap, line + std::strlen(k.prefix));
    }
}

// The value is the constant 1 and the labels carry the information; names udev does not give stay
// as empty labels.
void write_info(Exposition& e) noexcept {
    bool node = e.names() == expo_names::node;
    if (node)
        e.family("node_disk_info", expo_type::gauge, nullptr, "The disk's device numbers and names.");
    else
        e.family("telvar_disk", expo_type::info, nullptr, "The disk's device numbers and names.");
    udev_names u;
    // Room for the ten digits of the largest 32-bit number and the terminator.
    char major[12], minor[12];
    for (uint32_t i = 0; i < s_disks.count; ++i) {
        const disk& d = s_disks.data[i];
        read_udev(d, &u);
        std::snprintf(major, sizeof major, "%u", d.major);
        std::snprintf(minor, sizeof minor, "%u", d.minor);
        expo_label l[] = {{"device", d.name},      {"major", major},     {"minor", minor},
                          {"model", u.model},      {"path", u.path},     {"revision", u.revision},
                          {"serial", u.serial},    {"wwn", u.wwn}};
        e.sample(l, 8, uint64_t{1});
    }
}

}  // namespace

bool diskstats_device_left_out(const char* name) noexcept {
    for (const char* prefix : {"ram", "loop", "fd"})
        if (io::starts_with(name, prefix) && all_digits(name + std::strlen(prefix))) return true;
    const char* p = name;
    // Steps over the x so that xvda1 is tested like vda1.
    if (*p == 'x' && p[1] == 'v') ++p;
    if ((*p == 'h' || *p == 's' || *p == 'v') && p[1] == 'd' && p[2] >= 'a' &&
        p[2] <= 'z' && all_digits(p + 3))
        return true;
    if (io::starts_with(name, "nvme")) {
        const char* q = skip_digits(name + 4);
        // For nvme0n1p2 the two calls stop at n and at p, and the 2 marks a partition. nvme0n1
        // ends where the p would be, so it is kept.
        if (q && *q == 'n' && (q = skip_digits(q + 1)) && *q == 'p' && all_digits(q + 1)) return true;
    }
    return false;
}

void write_diskstats_metrics(Exposition& e) noexcept {
    if (!read_disks()) return;
    bool node = e.names() == expo_names::node;
    // Families form the outer loop because the text format wants a family's samples together.
    for (const disk_family& f : kFamilies) {
        const char* name = node ? f.node_name : f.telvar_name;
        if (!name) continue;
        e.family(name, f.type, f.unit, f.help);
        for (uint32_t i = 0; i < s_disks.count; ++i) {
            const disk& d = s_disks.data[i];
            // A line with 15 counters has indexes 0 to 14, so that device gets no flush samples
            // rather than zeros.
            if (f.counter >= d.count) continue;
            expo_label l[] = {{"device", d.name}};
            uint64_t v = d.c[f.counter];
            if (f.how == sectors_to_bytes)
                e.sample(l, 1, static_cast<double>(v) * 512.0);
            else if (f.how == ms_to_seconds)
                e.sample(l, 1, static_cast<double>(v) / 1000.0);
            else
                e.sample(l, 1, v);
        }
    }
    write_info(e);
}

void diskstats_release() noexcept { s_disks.release(); }

}  // namespace tv
