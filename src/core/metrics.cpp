// The machine as a metrics exposition for Prometheus: cumulative counters and
// current values only (rates are for the scraper to compute), labels of
// bounded sets (cpu, mode, device, mountpoint, chip), never a pid.
#include "core/metrics.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/block_devices.h"
#include "collectors/cgroup.h"
#include "collectors/clock.h"
#include "collectors/diskstats.h"
#include "collectors/entropy.h"
#include "collectors/filefd.h"
#include "collectors/filesystem_stats.h"
#include "collectors/filesystems.h"
#include "collectors/interfaces.h"
#include "collectors/load.h"
#include "collectors/meminfo.h"
#include "collectors/memory.h"
#include "collectors/os_release.h"
#include "collectors/selinux.h"
#include "collectors/sensors.h"
#include "collectors/timex.h"
#include "collectors/uname.h"
#include "collectors/vmstat.h"
#include "core/areas.h"
#include "core/exposition.h"
#include "core/library.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "processes/process.h"

namespace tv {
namespace {

// Builds the document telvar_metrics returns, by running one writer per source over a single
// Exposition under the QueryLock. A source that cannot be read loses its own families and the
// writers after it still run. Samples of one family must stand together, so CPU lines, file
// systems, block devices and interfaces are first read into tables, which are then walked once per
// family. Those tables and the text arena they point into are shared, have no lock of their own
// and rely on the QueryLock. They keep their memory between calls until metrics_release().
constexpr const char* kStat = "/proc/stat";

query_buffer s_buf{32768};

// ---- /proc/stat: CPU seconds by CPU and mode, and the event counters ----

constexpr int kModes = 8;  // then guest and guest_nice, which user and nice include
// In the column order of /proc/stat: write_cpu() uses one index for both the name and the tick
// count.
const char* const kModeNames[kModes] = {"user", "nice", "system", "idle",
                                        "iowait", "irq", "softirq", "steal"};

// One parsed cpuN line. Just the first `fields` entries of ticks are set; the rest hold whatever
// the slot held before, so readers must stop at fields.
struct cpu_line {
    char cpu[12];
    int fields;
    uint64_t ticks[10];
};

// Each flag tells whether the v_ value of the same name was read; a counter without its flag is
// left out rather than written as 0.
struct stat_counters {
    bool ctxt, intr, forks, running, blocked, btime;
    uint64_t v_ctxt, v_intr, v_forks, v_running, v_blocked, v_btime;
};

// The cpuN lines of /proc/stat, kept until cleanup; grows with the CPUs.
cpu_line* s_cpus;
uint32_t s_cpus_count, s_cpus_cap;

// Parses one line into the next slot of s_cpus. It returns false when the table cannot grow; a
// line it cannot use is skipped with true, so that reading goes on.
bool add_cpu_line(const char* line) noexcept {
    if (s_cpus_count == s_cpus_cap) {
        // Capacity starts at 64 and doubles: a machine with 200 CPUs goes through 64 and 128 to
        // 256, and later expositions reuse that table.
        uint32_t cap = s_cpus_cap ? s_cpus_cap * 2 : 64;
        void* p = strbuf_alloc_hooks().realloc(s_cpus, cap * sizeof(cpu_line));
        // s_cpus is replaced after the check, so a failed realloc leaves the old table and its
        // lines usable and still owned here.
        if (!p) return false;
        s_cpus = static_cast<cpu_line*>(p);
        s_cpus_cap = cap;
    }
    // The slot is filled in place but counts as a row once s_cpus_count is raised, so a rejected
    // line's slot is taken by the next one.
    cpu_line& c = s_cpus[s_cpus_count];
    const char* p = line + 3;
    size_t n = std::strspn(p, "0123456789");
    // The digits and their terminator must fit in cpu: 11 digits at most.
    if (n == 0 || n >= sizeof c.cpu) return true;
    std::memcpy(c.cpu, p, n);
    c.cpu[n] = '\0';
    p += n;
    // The scan stops at ten columns or at the first one that does not parse, which makes fields
    // the number of ticks stored.
    c.fields = 0;
    while (c.fields < 10 && io::scan_u64(p, c.ticks[c.fields])) ++c.fields;
    // A row needs at least user, nice, system and idle. Later columns may be missing, and the
    // writers then leave those modes out.
    if (c.fields >= 4) ++s_cpus_count;
    return true;
}

// Keys are passed with their trailing space, so a longer word that starts the same does not match.
// On another line have and v stay untouched, which lets the caller try each key on each line
// without losing an earlier find.
void read_counter(const char* line, const char* key, bool* have, uint64_t* v) noexcept {
    size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0) return;
    const char* p = line + n;
    *have = io::scan_u64(p, *v);
}

// Returns false when the file cannot be opened. By then the flags and the CPU count are already
// cleared, so the writers find nothing to write and no figure of an earlier exposition shows up
// again.
bool read_proc_stat(stat_counters* out) noexcept {
    *out = stat_counters{};
    s_cpus_count = 0;
    io::LineReader file(kStat);
    if (!file.ok()) return false;
    char line[512];
    bool line_start = true;
    while (file.next(line, sizeof line)) {
        // A piece without a newline continues in the next read. line_start is then false for that
        // read, so numbers from the middle of the intr line are never matched against keys.
        bool whole = std::strchr(line, '\n') != nullptr;
        // Only the start of a long line (intr, softirq) holds a key.
        if (line_start) {
            if (io::starts_with(line, "cpu") && line[3] >= '0' && line[3] <= '9') {
                // With no memory for another CPU the lines kept so far still go out. True is
                // returned because the file did open, and the caller reports false as a failure to
                // open.
                if (!add_cpu_line(line)) return true;
            }
            read_counter(line, "ctxt ", &out->ctxt, &out->v_ctxt);
            read_counter(line, "intr ", &out->intr, &out->v_intr);
            read_counter(line, "processes ", &out->forks, &out->v_forks);
            read_counter(line, "procs_running ", &out->running, &out->v_running);
            read_counter(line, "procs_blocked ", &out->blocked, &out->v_blocked);
            read_counter(line, "btime ", &out->btime, &out->v_btime);
        }
        line_start = whole;
    }
    return true;
}

// Divides ticks by hz, the clock ticks per second: 12345 ticks at 100 become 123.45 seconds. With
// no CPU rows neither family gets a sample, so neither header appears.
void write_cpu(Exposition& e, double hz) noexcept {
    e.family("telvar_cpu_seconds", expo_type::counter, "seconds",
             "Seconds the CPUs spent in each mode.");
    for (uint32_t i = 0; i < s_cpus_count; ++i)
        for (int m = 0; m < kModes && m < s_cpus[i].fields; ++m) {
            expo_label l[] = {{"cpu", s_cpus[i].cpu}, {"mode", kModeNames[m]}};
            e.sample(l, 2, static_cast<double>(s_cpus[i].ticks[m]) / hz);
        }
    e.family("telvar_cpu_guest_seconds", expo_type::counter, "seconds",
             "Seconds the CPUs spent running guests, already counted in user and nice.");
    // Columns 8 and 9 have a family of their own. Were they modes of telvar_cpu_seconds, a sum
    // over its modes would count guest time twice.
    for (uint32_t i = 0; i < s_cpus_count; ++i)
        for (int m = 8; m < 10 && m < s_cpus[i].fields; ++m) {
            expo_label l[] = {{"cpu", s_cpus[i].cpu}, {"mode", m == 8 ? "user" : "nice"}};
            e.sample(l, 2, static_cast<double>(s_cpus[i].ticks[m]) / hz);
        }
}

// An unknown value leaves no family at all, so a scraper sees a missing series and not a false 0.
void write_counter(Exposition& e, const char* name, const char* help, bool have,
                   uint64_t v) noexcept {
    if (!have) return;
    e.family(name, expo_type::counter, nullptr, help);
    e.sample(v);
}

// Like write_counter(), but with a unit and a double. Callers may pass any v when have is false,
// since it is then not used.
void write_gauge(Exposition& e, const char* name, const char* unit, const char* help, bool have,
                 double v) noexcept {
    if (!have) return;
    e.family(name, expo_type::gauge, unit, help);
    e.sample(v);
}

// The counters stay integers all the way. The gauges pass through double, which
// append_sample_value() still writes in full below 2^53, so a boot time shows all its digits.
void write_events(Exposition& e, const stat_counters& s) noexcept {
    write_counter(e, "telvar_context_switches", "Context switches since boot.", s.ctxt, s.v_ctxt);
    write_counter(e, "telvar_interrupts", "Interrupts serviced since boot.", s.intr, s.v_intr);
    write_counter(e, "telvar_forks", "Processes and threads created since boot.", s.forks,
                  s.v_forks);
    write_gauge(e, "telvar_procs_running", nullptr, "Tasks running or ready to run.", s.running,
                static_cast<double>(s.v_running));
    write_gauge(e, "telvar_procs_blocked", nullptr, "Tasks blocked waiting for I/O.", s.blocked,
                static_cast<double>(s.v_blocked));
    write_gauge(e, "telvar_boot_time_seconds", "seconds", "When the machine booted, in seconds since the epoch.",
                s.btime, static_cast<double>(s.v_btime));
}

// ---- load and pressure ----

void write_load(Exposition& e) noexcept {
    double load[3];
    // The three averages come from one read and stand or fall together, hence the plain true
    // below.
    if (!read_load_averages(load)) return;
    write_gauge(e, "telvar_load1", nullptr, "1-minute load average.", true, load[0]);
    write_gauge(e, "telvar_load5", nullptr, "5-minute load average.", true, load[1]);
    write_gauge(e, "telvar_load15", nullptr, "15-minute load average.", true, load[2]);
}

// Each resource is read once and may fail alone. The totals are looked at after their have flag,
// because a failed read may leave them unset.
void write_pressure(Exposition& e) noexcept {
    stall_totals cpu, memory, io;
    bool have_cpu = read_stall_totals("cpu", &cpu);
    bool have_memory = read_stall_totals("memory", &memory);
    bool have_io = read_stall_totals("io", &io);
    // Writes the time in which some tasks waited, turned from microseconds to seconds: 2500000
    // becomes 2.5.
    auto waiting = [&](const char* name, const char* help, bool have, const stall_totals& t) {
        if (have && t.some) {
            e.family(name, expo_type::counter, "seconds", help);
            e.sample(static_cast<double>(t.some_us) / 1e6);
        }
    };
    // The same for the time in which all tasks stalled. It has its own flag, since a resource can
    // have the one figure without the other; for the CPU it is not written.
    auto stalled = [&](const char* name, const char* help, bool have, const stall_totals& t) {
        if (have && t.full) {
            e.family(name, expo_type::counter, "seconds", help);
            e.sample(static_cast<double>(t.full_us) / 1e6);
        }
    };
    waiting("telvar_pressure_cpu_waiting_seconds", "Seconds some tasks waited for a CPU.",
            have_cpu, cpu);
    waiting("telvar_pressure_memory_waiting_seconds", "Seconds some tasks waited for memory.",
            have_memory, memory);
    stalled("telvar_pressure_memory_stalled_seconds", "Seconds all tasks stalled on memory.",
            have_memory, memory);
    waiting("telvar_pressure_io_waiting_seconds", "Seconds some tasks waited for I/O.", have_io,
            io);
    stalled("telvar_pressure_io_stalled_seconds", "Seconds all tasks stalled on I/O.", have_io, io);
}

// ---- memory ----

void write_memory(Exposition& e) noexcept {
    memory_figures m;
    if (!read_memory_figures(&m)) return;
    // Name, value and help side by side, so a new gauge is one more row. The loop gives every row
    // the type gauge and the unit bytes, which is why the two swap counters are written apart.
    struct item {
        const char* name;
        uint64_t v;
        const char* help;
    } gauges[] = {
        {"telvar_memory_total_bytes", m.total, "Memory the kernel manages."},
        {"telvar_memory_available_bytes", m.available, "Memory available for new work without swapping."},
        {"telvar_memory_free_bytes", m.free, "Memory not used at all."},
        {"telvar_memory_buffers_bytes", m.buffers, "Memory in block device buffers."},
        {"telvar_memory_cached_bytes", m.cached, "Page cache and reclaimable slab."},
        {"telvar_memory_shared_bytes", m.shared, "Shared memory and tmpfs."},
        {"telvar_memory_slab_bytes", m.slab, "Kernel slab memory."},
        {"telvar_memory_dirty_bytes", m.dirty, "Memory waiting to be written back."},
        {"telvar_memory_writeback_bytes", m.writeback, "Memory being written back."},
        {"telvar_memory_committed_bytes", m.committed, "Memory promised to processes."},
        {"telvar_memory_commit_limit_bytes", m.commit_limit, "The commit limit."},
        {"telvar_swap_total_bytes", m.swap_total, "Swap space."},
        {"telvar_swap_free_bytes", m.swap_free, "Swap space not used."},
    };
    for (const item& g : gauges) {
        // kAbsent marks a figure the machine does not have. A real 0, such as swap on a machine
        // without any, is still written.
        if (g.v == kAbsent) continue;
        e.family(g.name, expo_type::gauge, "bytes", g.help);
        e.sample(g.v);
    }
    if (m.swap_in_bytes != kAbsent) {
        e.family("telvar_swap_in_bytes", expo_type::counter, "bytes", "Bytes swapped in since boot.");
        e.sample(m.swap_in_bytes);
    }
    if (m.swap_out_bytes != kAbsent) {
        e.family("telvar_swap_out_bytes", expo_type::counter, "bytes", "Bytes swapped out since boot.");
        e.sample(m.swap_out_bytes);
    }
}

// ---- file systems, block devices, interfaces, temperatures ----
//
// Each family lists every item, so a family's samples stand together: each
// source is read once into a table and the families are written from it.

// The texts of the items below, emptied for each exposition.
text_arena s_texts;

// One mounted file system. The order of v is the order of kFamilies in write_filesystems(), which
// picks both by the same index; change them together.
struct filesystem_item {
    uint32_t device, mount, fs;  // offsets in s_texts
    uint64_t v[6];               // size, free, avail, files, files free, read-only
};
record_list<filesystem_item> s_filesystems;

// A device with the eight counters its visitor hands out.
struct counter_item {
    // The offset holds until s_texts is cleared, which happens at the start of the next
    // exposition.
    uint32_t name;  // offset in s_texts
    uint64_t c[8];
};
record_list<counter_item> s_blocks, s_interfaces;

// Returns the text's offset in s_texts, or UINT32_MAX when it could not be stored; callers must
// check for that before using it with at().
uint32_t keep_text(const char* text) noexcept { return s_texts.add(text, std::strlen(text)); }

// False once an item could not be kept: the families then leave the source out.
struct table_fill {
    // Handed to the visitors as their ctx. The callbacks return nothing and cannot stop a visit,
    // so a failure is noted here and stays noted while later items are still added.
    bool ok = true;
};

void keep_filesystem(void* ctx, const filesystem_seen& f) noexcept {
    auto* fill = static_cast<table_fill*>(ctx);
    filesystem_item* item = s_filesystems.push();
    if (!item) {
        fill->ok = false;
        return;
    }
    item->device = keep_text(f.device);
    item->mount = keep_text(f.mount);
    item->fs = keep_text(f.fs);
    // The row stays in the list with a bad offset, but write_filesystems() gives up on the whole
    // table when ok is false and never looks the text up.
    if (item->device == UINT32_MAX || item->mount == UINT32_MAX || item->fs == UINT32_MAX)
        fill->ok = false;
    // The block counts are in units of f_frsize; f_bsize stands in when that is 0. For example,
    // 1000 blocks of 4096 bytes give 4096000.
    uint64_t unit = f.st->f_frsize ? f.st->f_frsize : f.st->f_bsize;
    item->v[0] = f.st->f_blocks * unit;
    item->v[1] = f.st->f_bfree * unit;
    item->v[2] = f.st->f_bavail * unit;
    item->v[3] = f.st->f_files;
    item->v[4] = f.st->f_ffree;
    item->v[5] = f.read_only ? 1 : 0;
}

// Shared by the block device and interface callbacks. c must point to at least eight values,
// because the copy takes the full size of item->c.
void keep_counters(record_list<counter_item>& list, table_fill* fill, const char* name,
                   const uint64_t* c) noexcept {
    counter_item* item = list.push();
    if (!item) {
        fill->ok = false;
        return;
    }
    item->name = keep_text(name);
    if (item->name == UINT32_MAX) fill->ok = false;
    std::memcpy(item->c, c, sizeof item->c);
}

// Visitors take a plain function and a context, so the choice of list is made by this function and
// its twin below.
void keep_block(void* ctx, const char* name, const uint64_t* c) noexcept {
    keep_counters(s_blocks, static_cast<table_fill*>(ctx), name, c);
}

void keep_interface(void* ctx, const char* name, const uint64_t* c) noexcept {
    keep_counters(s_interfaces, static_cast<table_fill*>(ctx), name, c);
}

// Writes all the file systems or none: a partly filled table would look to a scraper as if mounts
// had gone away.
void write_filesystems(Exposition& e) noexcept {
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
    // The list outlives the call, so rows of the last exposition must go first. s_texts is not
    // cleared here, since it serves the block devices and interfaces too and write_exposition()
    // empties it once for all.
    s_filesystems.clear();
    table_fill fill;
    if (!visit_filesystems(keep_filesystem, &fill) || !fill.ok) return;
    // Families outside, items inside: the other way round would scatter a family's samples through
    // the document.
    for (int i = 0; i < 6; ++i) {
        e.family(kFamilies[i].name, expo_type::gauge, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_filesystems.count; ++k) {
            const filesystem_item& f = s_filesystems.rows[k];
            expo_label l[] = {{"device", s_texts.at(f.device)},
                              {"mountpoint", s_texts.at(f.mount)},
                              {"fstype", s_texts.at(f.fs)}};
            e.sample(l, 3, f.v[i]);
        }
    }
}

// Writes counter number `which` of one device, in the unit its family promises. The case numbers
// are the row numbers of kFamilies in write_block_devices(), so neither can be reordered alone.
void block_sample(Exposition& e, int which, const counter_item& item) noexcept {
    expo_label l[] = {{"device", s_texts.at(item.name)}};
    const uint64_t* c = item.c;
    // reads, writes, sectors read, sectors written, read ms, write ms, io ms, in flight
    switch (which) {
        case 0: e.sample(l, 1, c[0]); break;
        case 1: e.sample(l, 1, c[1]); break;
        // Sectors here are 512 bytes whatever the device's own block size: 8 sectors are 4096
        // bytes. The product stays an integer and so exact.
        case 2: e.sample(l, 1, c[2] * 512); break;
        case 3: e.sample(l, 1, c[3] * 512); break;
        // Milliseconds become seconds as a double: 1500 gives 1.5.
        case 4: e.sample(l, 1, static_cast<double>(c[4]) / 1000.0); break;
        case 5: e.sample(l, 1, static_cast<double>(c[5]) / 1000.0); break;
        case 6: e.sample(l, 1, static_cast<double>(c[6]) / 1000.0); break;
        default: e.sample(l, 1, c[7]); break;
    }
}

void write_block_devices(Exposition& e) noexcept {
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
    s_blocks.clear();
    table_fill fill;
    // Nothing has been written at this point, so a failed visit or a lost item leaves no
    // half-written family behind.
    if (!visit_block_counters(keep_block, &fill) || !fill.ok) return;
    for (int i = 0; i < 8; ++i) {
        e.family(kFamilies[i].name, kFamilies[i].type, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_blocks.count; ++k) block_sample(e, i, s_blocks.rows[k]);
    }
}

void write_interfaces(Exposition& e) noexcept {
    // In the order of the counters handed out: rx bytes, packets, errors,
    // dropped, then tx.
    static const struct {
        const char* name;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {"telvar_network_receive_bytes", "bytes", "Bytes received."},
        {"telvar_network_receive_packets", nullptr, "Packets received."},
        {"telvar_network_receive_errs", nullptr, "Receive errors."},
        {"telvar_network_receive_drop", nullptr, "Received packets dropped."},
        {"telvar_network_transmit_bytes", "bytes", "Bytes sent."},
        {"telvar_network_transmit_packets", nullptr, "Packets sent."},
        {"telvar_network_transmit_errs", nullptr, "Transmit errors."},
        {"telvar_network_transmit_drop", nullptr, "Packets dropped on sending."},
    };
    s_interfaces.clear();
    table_fill fill;
    if (!visit_interface_counters(keep_interface, &fill) || !fill.ok) return;
    // The visitor's counters already have the units of their families, so unlike the block devices
    // they are written unchanged.
    for (int i = 0; i < 8; ++i) {
        e.family(kFamilies[i].name, expo_type::counter, kFamilies[i].unit, kFamilies[i].help);
        for (uint32_t k = 0; k < s_interfaces.count; ++k) {
            expo_label l[] = {{"device", s_texts.at(s_interfaces.rows[k].name)}};
            e.sample(l, 1, s_interfaces.rows[k].c[i]);
        }
    }
}

// Called once per sensor while the family is open. The sample is written at once, so chip and
// label need not outlive the call.
void temperature_sample(void* ctx, const char* chip, const char* label, double celsius) noexcept {
    expo_label l[] = {{"chip", chip}, {"sensor", label}};
    static_cast<Exposition*>(ctx)->sample(l, 2, celsius);
}

void write_temperatures(Exposition& e) noexcept {
    // A single family needs no table: its samples stand together as the visitor finds them.
    // Without any sensor no sample follows, and the header is not written either.
    e.family("telvar_hwmon_temp_celsius", expo_type::gauge, "celsius",
             "Temperatures of the hardware monitors and thermal zones.");
    visit_temperatures(temperature_sample, &e);
}

// ---- processes by state ----

// By state letter. A walk of the library's table in the last two seconds
// (the sampler of telvar serve makes one every second) has counted them
// already; else the stat lines alone are read.
void count_states(uint64_t (&counts)[128]) noexcept {
    if (recent_state_counts(2.0, counts)) return;
    // The caller's array arrives unset. Zeroing it before /proc is opened makes a failed open
    // yield zeros for every state.
    std::memset(counts, 0, sizeof counts);
    io::DirReader dir("/proc");
    if (!dir.ok()) return;
    char rel[32], text[1024];
    while (const char* name = dir.next()) {
        // Process directories have names that start with 1 to 9; this passes over entries such as
        // self and meminfo.
        if (name[0] < '1' || name[0] > '9') continue;
        std::snprintf(rel, sizeof rel, "%s/stat", name);
        // A process may end between the listing and this read; it is then not counted.
        if (io::read_once_at(dir.fd(), rel, text, sizeof text) <= 0) continue;
        // The command name stands in parentheses and may itself hold one: in "42 (a) b) S 1" only
        // the last one leads to the state letter S.
        const char* close = std::strrchr(text, ')');
        if (!close || close[1] != ' ') continue;
        // The mask keeps the index within the 128 counters whatever byte is found.
        ++counts[static_cast<unsigned char>(close[2]) & 127];
    }
}

// Writes each named state even at 0, so its series does not come and go between scrapes.
void write_process_states(Exposition& e) noexcept {
    static const struct {
        char letter;
        const char* word;
    } kStates[] = {{'R', "running"}, {'S', "sleeping"}, {'D', "disk sleep"}, {'T', "stopped"},
                   {'t', "tracing stop"}, {'Z', "zombie"}, {'X', "dead"}, {'I', "idle"}};
    uint64_t counts[128];
    count_states(counts);
    // Starts as the total, and each named state is taken off. With 300 processes of which 297 are
    // in named states, 3 remain as unknown. It cannot drop below zero, as each letter is listed
    // once and its count is part of the total.
    uint64_t other = 0;
    for (uint64_t n : counts) other += n;
    e.family("telvar_processes", expo_type::gauge, nullptr, "Processes by state.");
    for (const auto& state : kStates) {
        uint64_t n = counts[static_cast<unsigned char>(state.letter)];
        other -= n;
        expo_label l[] = {{"state", state.word}};
        e.sample(l, 1, n);
    }
    expo_label l[] = {{"state", "unknown"}};
    e.sample(l, 1, other);
}

// ---- the calling process's cgroup ----

void write_cgroup(Exposition& e) noexcept {
    static cgroup_info info;  // large: kept out of the stack
    // A failed reading or version 0 leaves out every cgroup family. Past this point each figure
    // still has its own has flag and may be missing alone.
    if (collect_cgroup(0, &info, false) != 0 || info.version == 0) return;
    auto gauge = [&](const char* name, const char* unit, const char* help, bool have, double v) {
        write_gauge(e, name, unit, help, have, v);
    };
    // For byte figures: they stay integers, where the gauge helper above would pass them through
    // double.
    auto u64 = [&](const char* name, const char* help, opt_u64 v) {
        if (!v.has) return;
        e.family(name, expo_type::gauge, "bytes", help);
        e.sample(v.v);
    };
    gauge("telvar_cgroup_cpu_limit_cores", nullptr, "The cgroup's CPU limit in cores.",
          info.limit_cores.has, info.limit_cores.v);
    gauge("telvar_cgroup_effective_cores", nullptr, "CPUs the cgroup can really use.",
          info.effective_cores.has, info.effective_cores.v);
    // Written out here because write_counter() takes whole numbers without a unit, and this is a
    // counter in seconds.
    if (info.usage_sec.has) {
        e.family("telvar_cgroup_cpu_usage_seconds", expo_type::counter, "seconds",
                 "CPU seconds the cgroup used.");
        e.sample(info.usage_sec.v);
    }
    if (info.throttled_sec.has) {
        e.family("telvar_cgroup_cpu_throttled_seconds", expo_type::counter, "seconds",
                 "Seconds the cgroup was held back by its CPU limit.");
        e.sample(info.throttled_sec.v);
    }
    u64("telvar_cgroup_memory_max_bytes", "The cgroup's memory limit.", info.mem_max);
    u64("telvar_cgroup_memory_high_bytes", "The cgroup's memory throttling point.", info.mem_high);
    u64("telvar_cgroup_memory_current_bytes", "Memory the cgroup uses.", info.mem_current);
    u64("telvar_cgroup_swap_max_bytes", "The cgroup's swap limit.", info.swap_max);
    u64("telvar_cgroup_effective_memory_bytes", "Memory the cgroup can really use.",
        info.effective_memory);
    if (info.oom_kills.has) {
        e.family("telvar_cgroup_oom_kills", expo_type::counter, nullptr,
                 "Processes of the cgroup killed for want of memory.");
        e.sample(info.oom_kills.v);
    }
    gauge("telvar_cgroup_pids_current", nullptr, "Tasks in the cgroup.", info.pids_current.has,
          static_cast<double>(info.pids_current.v));
    gauge("telvar_cgroup_pids_max", nullptr, "The cgroup's task limit.", info.pids_max.has,
          static_cast<double>(info.pids_max.v));
}

// ---- the machine's facts ----

void write_info(Exposition& e) noexcept {
    // Static, like the cgroup record, so both need the caller to hold the QueryLock.
    static telvar_system_t sys;
    telvar_collect_system(&sys);
    e.family("telvar_os", expo_type::info, nullptr, "The machine: host name, system and kernel release.");
    expo_label l[] = {{"hostname", sys.hostname}, {"os", sys.os}, {"release", sys.kernel}};
    // The facts are in the labels and the value is a constant 1. The sample is named
    // telvar_os_info, and the text format, which has no info type, calls it a gauge.
    e.sample(l, 3, uint64_t{1});
}

// Runs the writers in the order of the document. The writers above begin their families with the
// single-name form of family(), so those keep telvar's names in both name sets.
void write_exposition(strbuf* b, expo_format format, expo_names names) noexcept {
    Exposition e(b, format, names);
    // Must come before the table writers and not between them: offsets already kept in a table
    // would no longer stand for their texts.
    s_texts.clear();
    stat_counters stat;
    // The error is recorded and the document goes on without CPU and event families; an unreadable
    // source does not fail the whole call.
    if (!read_proc_stat(&stat)) telvar_set_error("Failed to open %s", kStat);
    long hz = io::sys().sysconf(_SC_CLK_TCK);
    // sysconf can return -1; falling back to 100 keeps the division in write_cpu() from giving
    // negative or infinite seconds.
    write_cpu(e, hz > 0 ? static_cast<double>(hz) : 100.0);
    write_events(e, stat);
    write_load(e);
    write_pressure(e);
    write_memory(e);
    write_filesystems(e);
    write_block_devices(e);
    write_interfaces(e);
    write_temperatures(e);
    write_process_states(e);
    write_cgroup(e);
    write_info(e);
    write_meminfo_metrics(e);
    write_vmstat_metrics(e);
    write_diskstats_metrics(e);
    write_filesystem_stats_metrics(e);
    write_clock_metrics(e);
    write_timex_metrics(e);
    write_entropy_metrics(e);
    write_filefd_metrics(e);
    write_uname_metrics(e);
    write_os_release_metrics(e);
    write_selinux_metrics(e);
    // Nothing may be added after this, since in OpenMetrics it writes the closing EOF line.
    e.finish();
}

}  // namespace

// Gives back the memory kept between expositions. Every table can be filled again afterwards, so a
// later call simply starts from empty ones.
void metrics_release() noexcept {
    if (s_cpus) strbuf_alloc_hooks().release(s_cpus);
    s_cpus = nullptr;
    // The capacity has to go to 0 with the pointer: add_cpu_line() allocates when count equals
    // capacity, and with an old capacity it would write through a null pointer.
    s_cpus_count = s_cpus_cap = 0;
    s_texts.release();
    s_filesystems.release();
    s_blocks.release();
    s_interfaces.release();
    diskstats_release();
    filesystem_stats_release();
}

}  // namespace tv

extern "C" const char* telvar_metrics(int32_t format) noexcept {
    using namespace tv;
    // Bit 0: OpenMetrics rather than the text format; bit 1: the node
    // exporter's names.
    if (format < 0 || format > 3) {
        // Checked before the lock is taken, so a bad format does not initialise the library. The
        // valid values are 0 to 3; 3, for example, is OpenMetrics with the node exporter's names.
        telvar_set_error("Unknown metrics format: %d", format);
        return "";
    }
    // Held until the return, which covers the static tables and records the writers share as well
    // as the buffer.
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    write_exposition(b, (format & 1) ? expo_format::openmetrics : expo_format::prometheus,
                     (format & 2) ? expo_names::node : expo_names::telvar);
    return strbuf_text_or(b, "");
}
