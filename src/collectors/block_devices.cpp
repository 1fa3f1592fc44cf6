// Disks and partitions: counters from /proc/diskstats, attributes from
// /sys/class/block.
#include "collectors/block_devices.h"

#include <cstdio>
#include <cstring>

#include "collectors/disks.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/attr.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

constexpr const char* kDiskStats = "/proc/diskstats";
constexpr uint64_t kSector = 512;  // diskstats counts 512-byte sectors whatever the device

// The diskstats counters kept, in this order; the first seven have rates.
enum counter { reads, writes, sectors_read, sectors_written, read_ms, write_ms, io_ms, in_flight,
               counter_count };
constexpr int kRated = 7;
// Their column after the name: reads, merged, sectors, ms; the same for
// writes; then in flight, io ms.
constexpr int kColumn[counter_count] = {0, 4, 2, 6, 3, 7, 9, 8};

struct blockdev {
    char name[64];
    uint64_t c[counter_count];
    bool has_rates;
    uint64_t diff[kRated];  // over the rate window
    double seconds;         // the window
};

heap_table<blockdev, hooked_heap> s_devices;
prev_readings s_prev;
bool s_incomplete;       // the last reading could not hold every device
query_buffer s_buf{4096};

// "   8       1 sda1 4 0 8 0 0 0 0 0 0 0 0 ...": false when it has too few counters.
bool parse_line(const char* line, blockdev& d) noexcept {
    const char* p = line;
    uint64_t major, minor;
    if (!io::scan_u64(p, major) || !io::scan_u64(p, minor)) return false;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = std::strcspn(p, " \t\n");
    if (n == 0 || n >= sizeof d.name) return false;
    std::memcpy(d.name, p, n);
    d.name[n] = '\0';
    p += n;
    uint64_t col[10];
    for (uint64_t& v : col)
        if (!io::scan_u64(p, v)) return false;
    for (int k = 0; k < counter_count; ++k) d.c[k] = col[kColumn[k]];
    return true;
}

void update_rates(blockdev& d, const reading_clock& clock) noexcept {
    bool had = false;
    prev_reading* prev = s_prev.take(d.name, &had);
    if (!prev || (!had && prev->w.known())) return;  // none, or a name listed twice
    counters<8> now{};
    for (int k = 0; k < kRated; ++k) now.v[k] = d.c[k];
    const counters<8>* from = prev->w.step(clock, now, &d.seconds);
    d.has_rates = from != nullptr;
    for (int k = 0; from && k < kRated; ++k) {
        // A counter that went back: the device was replaced, no rates this time.
        if (d.c[k] < from->v[k]) d.has_rates = false;
        d.diff[k] = d.c[k] - from->v[k];
    }
}

bool collect(const reading_clock& clock) noexcept {
    s_devices.clear();
    s_incomplete = false;
    io::LineReader file(kDiskStats);
    if (!file.ok()) return false;
    s_prev.begin();
    char line[512];
    while (file.next(line, sizeof line)) {
        blockdev d{};
        if (!parse_line(line, d)) continue;
        update_rates(d, clock);
        if (blockdev* slot = s_devices.push())
            *slot = d;
        else
            s_incomplete = true;
    }
    s_prev.sweep();
    return true;
}

// Loop and ram devices that were never used only crowd the list.
bool is_idle_virtual(const blockdev& d) noexcept {
    return (io::starts_with(d.name, "loop") || io::starts_with(d.name, "ram")) &&
           d.c[reads] == 0 && d.c[writes] == 0;
}

// The device's directory under /sys/class/block ("cciss/c0d0" is "cciss!c0d0"
// there) and its size in sectors; false when sysfs does not know it.
bool sysfs_device(const char* name, char* dir, size_t cap, uint64_t* sectors) noexcept {
    int n = std::snprintf(dir, cap, "/sys/class/block/%s", name);
    if (n < 0 || static_cast<size_t>(n) >= cap) return false;
    for (char* p = dir + std::strlen("/sys/class/block/"); *p; ++p)
        if (*p == '/') *p = '!';
    return io::read_attr_u64(dir, "size", *sectors);
}

// 1 or 0 from a flag file, -1 when it is missing.
int read_flag(const char* dir, const char* name) noexcept {
    int64_t v;
    if (!io::read_attr_i64(dir, name, v)) return -1;
    return v != 0;
}

void write_attributes(strbuf* b, const char* dir, uint64_t sectors) noexcept {
    // A partition's directory lies inside its disk's: the disk's name,
    // model and queue are one level up.
    int64_t number;
    bool partition = io::read_attr_i64(dir, "partition", number);
    char text[256];
    strbuf_append_literal(b, ",\"parent\":");
    json_text_or_null(
        b, partition && io::read_attr_key(dir, "../uevent", "DEVNAME", text, sizeof text) ? text
                                                                                         : nullptr);
    strbuf_append_literal(b, ",\"model\":");
    json_text_or_null(b, !partition && io::read_attr_text(dir, "device/model", text, sizeof text)
                             ? text
                             : nullptr);
    strbuf_append_literal(b, ",\"size_bytes\":");
    json_u64_or_null(b, sectors <= UINT64_MAX / kSector, sectors * kSector);
    strbuf_append_literal(b, ",\"rotational\":");
    json_flag_or_null(b, read_flag(dir, partition ? "../queue/rotational" : "queue/rotational"));
    strbuf_append_literal(b, ",\"removable\":");
    json_flag_or_null(b, read_flag(dir, partition ? "../removable" : "removable"));
    strbuf_append_literal(b, ",\"read_only\":");
    json_flag_or_null(b, read_flag(dir, "ro"));
}

void write_counters(strbuf* b, const blockdev& d) noexcept {
    strbuf_append_literal(b, ",\"reads_total\":");
    strbuf_append_u64(b, d.c[reads]);
    strbuf_append_literal(b, ",\"writes_total\":");
    strbuf_append_u64(b, d.c[writes]);
    strbuf_append_literal(b, ",\"read_bytes_total\":");
    strbuf_append_u64(b, d.c[sectors_read] * kSector);
    strbuf_append_literal(b, ",\"write_bytes_total\":");
    strbuf_append_u64(b, d.c[sectors_written] * kSector);
    strbuf_append_literal(b, ",\"read_time_ms_total\":");
    strbuf_append_u64(b, d.c[read_ms]);
    strbuf_append_literal(b, ",\"write_time_ms_total\":");
    strbuf_append_u64(b, d.c[write_ms]);
    strbuf_append_literal(b, ",\"io_time_ms_total\":");
    strbuf_append_u64(b, d.c[io_ms]);
    strbuf_append_literal(b, ",\"in_flight\":");
    strbuf_append_u64(b, d.c[in_flight]);
}

void write_latency(strbuf* b, const blockdev& d, counter ops, counter ms) noexcept {
    bool known = d.has_rates && d.diff[ops] > 0;
    json_fixed_or_null(
        b, known, known ? static_cast<double>(d.diff[ms]) / static_cast<double>(d.diff[ops]) : 0,
        2);
}

void write_rates(strbuf* b, const blockdev& d) noexcept {
    if (!d.has_rates) {
        strbuf_append_literal(b,
                              ",\"reads_sec\":null,\"writes_sec\":null,\"read_bytes_sec\":null,"
                              "\"write_bytes_sec\":null,\"busy_percent\":null,"
                              "\"read_latency_ms\":null,\"write_latency_ms\":null");
        return;
    }
    strbuf_append_literal(b, ",\"reads_sec\":");
    json_rate(b, d.diff[reads], d.seconds);
    strbuf_append_literal(b, ",\"writes_sec\":");
    json_rate(b, d.diff[writes], d.seconds);
    // Sector counts above 2^55 do not fit as bytes; no disk gets near.
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    strbuf_append_u64(b, bytes_per_sec(d.diff[sectors_read] * kSector, d.seconds));
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    strbuf_append_u64(b, bytes_per_sec(d.diff[sectors_written] * kSector, d.seconds));
    // The device counts busy time on its own clock: a share a hair above the
    // whole interval is the whole interval.
    double busy = static_cast<double>(d.diff[io_ms]) / (d.seconds * 10.0);
    strbuf_append_literal(b, ",\"busy_percent\":");
    strbuf_append_fixed(b, busy < 100.0 ? busy : 100.0, 2);
    strbuf_append_literal(b, ",\"read_latency_ms\":");
    write_latency(b, d, reads, read_ms);
    strbuf_append_literal(b, ",\"write_latency_ms\":");
    write_latency(b, d, writes, write_ms);
}

}  // namespace

bool write_block_devices(strbuf* b, const reading_clock& clock) noexcept {
    if (!collect(clock)) {
        telvar_set_error("Failed to open %s", kDiskStats);
        strbuf_append_literal(b, "[]");
        return false;
    }
    strbuf_append_literal(b, "[");
    bool first = true;
    for (uint32_t i = 0; i < s_devices.count; ++i) {
        const blockdev& d = s_devices.data[i];
        char dir[128];
        uint64_t sectors = 0;
        if (is_idle_virtual(d) || !sysfs_device(d.name, dir, sizeof dir, &sectors)) continue;
        strbuf_append(b, first ? "{\"name\":" : ",{\"name\":");
        first = false;
        json_text_or_null(b, d.name);
        write_attributes(b, dir, sectors);
        write_counters(b, d);
        write_rates(b, d);
        strbuf_append_literal(b, "}");
    }
    strbuf_append_literal(b, "]");
    // A list with devices missing would pass for the whole machine.
    if (s_incomplete) b->cut = true;
    return true;
}

void block_devices_prime() noexcept {
    collect(priming_clock());
}

// ---- the metrics families ----
//
// The counters since boot of every device the document lists, read into a
// table of their own so the document's rates stay as they were; each family
// then lists every device.

namespace {

struct device_counters {
    char name[64];
    uint64_t c[counter_count];
};
heap_table<device_counters, hooked_heap> s_counted;

// False when /proc/diskstats cannot be read or a device not be kept.
bool count_every_device() noexcept {
    s_counted.clear();
    io::LineReader file = shared_lines(kDiskStats);
    if (!file.ok()) return false;
    char line[512];
    while (file.next(line, sizeof line)) {
        blockdev d{};
        char dir[128];
        uint64_t sectors = 0;
        if (!parse_line(line, d) || is_idle_virtual(d) ||
            !sysfs_device(d.name, dir, sizeof dir, &sectors))
            continue;
        device_counters* kept = s_counted.push();
        if (!kept) return false;
        std::memcpy(kept->name, d.name, sizeof kept->name);
        std::memcpy(kept->c, d.c, sizeof kept->c);
    }
    return true;
}

void block_sample(Exposition& e, int which, const device_counters& item) noexcept {
    expo_label l[] = {{"device", item.name}};
    const uint64_t* c = item.c;
    // reads, writes, sectors read, sectors written, read ms, write ms, io ms, in flight
    switch (which) {
        case 0: e.sample(l, 1, c[0]); break;
        case 1: e.sample(l, 1, c[1]); break;
        case 2: e.sample(l, 1, c[2] * 512); break;
        case 3: e.sample(l, 1, c[3] * 512); break;
        case 4: e.sample(l, 1, static_cast<double>(c[4]) / 1000.0); break;
        case 5: e.sample(l, 1, static_cast<double>(c[5]) / 1000.0); break;
        case 6: e.sample(l, 1, static_cast<double>(c[6]) / 1000.0); break;
        default: e.sample(l, 1, c[7]); break;
    }
}

}  // namespace

void write_block_device_metrics(Exposition& e) noexcept {
    if (e.names() == expo_names::node) return;  // nothing of these there: no reading
    static const struct {
        const char* name;
        expo_type type;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {"telvar_disk_reads_completed", expo_type::counter, nullptr, "Reads completed."},
        {"telvar_disk_writes_completed", expo_type::counter, nullptr, "Writes completed."},
        {"telvar_disk_read_bytes", expo_type::counter, "bytes", "Bytes read."},
        {"telvar_disk_written_bytes", expo_type::counter, "bytes", "Bytes written."},
        {"telvar_disk_read_time_seconds", expo_type::counter, "seconds", "Seconds spent reading."},
        {"telvar_disk_write_time_seconds", expo_type::counter, "seconds", "Seconds spent writing."},
        {"telvar_disk_io_time_seconds", expo_type::counter, "seconds", "Seconds the device was busy."},
        {"telvar_disk_io_now", expo_type::gauge, nullptr, "I/O requests in flight."},
    };
    if (!count_every_device()) return;
    for (int i = 0; i < 8; ++i) {
        // The node exporter's names have its own choice of devices and
        // every counter (diskstats.cpp).
        e.family(kFamilies[i].name, "", kFamilies[i].type, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_counted.count; ++k) block_sample(e, i, s_counted.data[k]);
    }
}

void block_devices_release() noexcept {
    s_devices.release();
    s_prev.release();
    s_counted.release();
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_block_devices(void) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    write_block_devices(b, rule_clock());
    return strbuf_text_or(b, "[]");
}
