// The cgroup of one process: its limits, usage and pressure, from a v1
// controller hierarchy where the controller is mounted on one, from the
// unified hierarchy otherwise, and the limits a program really runs under.
#include "collectors/cgroup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/cgroup_files.h"
#include "core/error.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "telvar.h"

namespace tv {
namespace {

// A collection turns a pid into a filled cgroup_info: the paths from /proc are combined with the
// mounts into one place per controller, and each group of figures is then read from the directory
// of its place. The effective limits are worked out last, because they compare what was read with
// the ancestors' limits and the machine's size. Usage rates also need an earlier reading, kept
// from call to call in a table keyed by directory. Paths, places and scratch buffers are statics
// used by every collection, so two collections must not overlap. The JSON document and the metrics
// families are both written from the finished record.
cg_mounts s_mounts;
cgroup_info s_info;

// The paths /proc/PID/cgroup gives: one per v1 controller and the unified one.
struct cg_paths {
    // An entry means something only where has_v1 is set for the same index; the flag, not an empty
    // string, says that a path was given.
    char v1[CG_COUNT][kCgPathMax];
    bool has_v1[CG_COUNT];
    char v2[kCgPathMax];
    bool has_v2;
};
cg_paths s_paths;
// Version 0 marks a controller without a place, whose dir must not be used. Versions 1 and 2 also
// decide which file names and units apply, so readers test the version first.
cg_place s_places[CG_COUNT];
cg_place s_v2_place;

char s_line[kCgPathMax + 256];
char s_file[kCgPathMax + 64];

// The directory a walk towards the root has reached. Each walk overwrites it, so one must end
// before the next begins, and the places themselves stay intact.
char s_walk[kCgPathMax];

// The least memory limit from the cgroup up to its hierarchy's root.
opt_u64 least_memory_limit(const cg_place& m) noexcept {
    // Stays without a value when no level sets a limit. With 4 GiB on the cgroup and 2 GiB on its
    // parent the result is 2 GiB, since a child is held to its ancestors' limits too.
    opt_u64 least{0, false};
    if (!m.version) return least;
    const char* file = m.version == 2 ? "memory.max" : "memory.limit_in_bytes";
    io::copy_text(s_walk, sizeof s_walk, m.dir);
    // The body runs before the first step up, so the cgroup's own limit counts even when it
    // already sits at the root of its hierarchy.
    do {
        opt_u64 v = limit_in(s_walk, file);
        if (v.has && (!least.has || v.v < least.v)) least = v;
    } while (step_up(s_walk, m.base_len));
    return least;
}

// The limit of this one directory in cores, ancestors left aside. On v1 it is quota over period:
// 150000 over 100000 gives 1.5 cores. A missing or unreadable file gives no value, which callers
// treat as no limit.
opt_f64 cpu_limit_in(const char* dir, int version) noexcept {
    opt_f64 v{0, false};
    char buf[64];
    if (version == 2) {
        if (read_in(dir, "cpu.max", buf, sizeof buf)) parse_cpu_max(buf, &v);
        return v;
    }
    if (!read_in(dir, "cpu.cfs_quota_us", buf, sizeof buf)) return v;
    const char* p = buf;
    int64_t quota;
    uint64_t period;
    // The kernel writes -1 as the quota of an unlimited v1 cgroup, so a quota that is not positive
    // means no limit rather than zero cores.
    if (!io::scan_i64(p, quota) || quota <= 0) return v;
    // A zero period is refused because it is the divisor below.
    if (!read_u64_in(dir, "cpu.cfs_period_us", &period) || period == 0) return v;
    v.v = static_cast<double>(quota) / static_cast<double>(period);
    v.has = true;
    return v;
}

// The same walk as for memory, in cores. A cgroup without a quota under a parent held to 2 cores
// gets 2.
opt_f64 least_cpu_limit(const cg_place& c) noexcept {
    opt_f64 least{0, false};
    if (!c.version) return least;
    io::copy_text(s_walk, sizeof s_walk, c.dir);
    do {
        opt_f64 v = cpu_limit_in(s_walk, c.version);
        if (v.has && (!least.has || v.v < least.v)) least = v;
    } while (step_up(s_walk, c.base_len));
    return least;
}

// An empty list counts as no value, not as zero CPUs, which lets read_cpuset go on to another file
// or to the parent.
opt_u64 cpus_in(const char* dir, const char* name) noexcept {
    char buf[4096];
    opt_u64 v{0, false};
    if (!read_in(dir, name, buf, sizeof buf)) return v;
    int n = count_cpu_list(buf);
    if (n > 0) v = opt_u64{static_cast<uint64_t>(n), true};
    return v;
}

// The CPUs the cgroup may run on. A v2 cgroup without the cpuset
// controller enabled has no file of its own: its nearest ancestor's applies.
opt_u64 read_cpuset(const cg_place& c) noexcept {
    opt_u64 v{0, false};
    if (c.version == 1) {
        // The effective list already takes the parents' CPUs into account; the configured one is
        // only the fallback where the first gives nothing.
        v = cpus_in(c.dir, "cpuset.effective_cpus");
        if (!v.has) v = cpus_in(c.dir, "cpuset.cpus");
    } else if (c.version == 2) {
        io::copy_text(s_walk, sizeof s_walk, c.dir);
        do {
            // The nearest level with a usable list ends the walk. Unlike the limits, no minimum is
            // sought, because an effective list is already narrowed by the levels above it.
            v = cpus_in(s_walk, "cpuset.cpus.effective");
        } while (!v.has && step_up(s_walk, c.base_len));
    }
    return v;
}

// limit_cores is the cgroup's own limit only; find_effective looks at the ancestors. The cpuset
// has a place of its own, which on v1 may lie in another hierarchy than the CPU controller's.
void read_cpu(cgroup_info* info) noexcept {
    const cg_place& cpu = s_places[CG_CPU];
    if (cpu.version) info->limit_cores = cpu_limit_in(cpu.dir, cpu.version);
    info->cpuset_cpus = read_cpuset(s_places[CG_CPUSET]);
    if (cpu.version == 2) {
        const char* keys[] = {"nr_throttled", "throttled_usec"};
        opt_u64 v[2] = {};
        // Each value lands in the slot of its key, so the order of keys fixes what v[0] and v[1]
        // hold.
        scan_keys(cpu.dir, "cpu.stat", keys, v, 2);
        info->throttled_periods = v[0];
        // cpu.stat counts microseconds on v2: 2500000 becomes 2.5 seconds.
        info->throttled_sec = opt_f64{static_cast<double>(v[1].v) / 1e6, v[1].has};
    } else if (cpu.version == 1) {
        const char* keys[] = {"nr_throttled", "throttled_time"};
        opt_u64 v[2] = {};
        scan_keys(cpu.dir, "cpu.stat", keys, v, 2);
        info->throttled_periods = v[0];
        // The v1 figure is in nanoseconds, hence the larger divisor: 2500000000 is the same 2.5
        // seconds.
        info->throttled_sec = opt_f64{static_cast<double>(v[1].v) / 1e9, v[1].has};
    }
}

// The two figures come from separate reads and may not match, so a part above the total gives 0
// instead of wrapping round: 5 less 7 is 0. If either is unknown the result is unknown.
opt_u64 difference(opt_u64 total, opt_u64 part) noexcept {
    if (!total.has || !part.has) return opt_u64{0, false};
    return opt_u64{total.v >= part.v ? total.v - part.v : 0, true};
}

// whole false: the figures the metrics families show only (no peak, swap
// use or breakdown of the memory).
void read_memory_v2(const cg_place& m, cgroup_info* info, bool whole) noexcept {
    info->mem_max = limit_in(m.dir, "memory.max");
    info->mem_high = limit_in(m.dir, "memory.high");
    info->mem_current = u64_in(m, "memory.current");
    info->swap_max = limit_in(m.dir, "memory.swap.max");
    const char* event_keys[] = {"oom_kill"};
    // The single counter goes straight into the record, which acts as a list of one.
    scan_keys(m.dir, "memory.events", event_keys, &info->oom_kills, 1);
    // The members below keep the zero bytes collect_cgroup gave them, which read as having no
    // value.
    if (!whole) return;
    info->mem_peak = u64_in(m, "memory.peak");
    info->swap_current = u64_in(m, "memory.swap.current");
    const char* stat_keys[] = {"anon", "file"};
    opt_u64 stat[2] = {};
    scan_keys(m.dir, "memory.stat", stat_keys, stat, 2);
    info->anon = stat[0];
    info->file = stat[1];
}

// v1 counts memory and swap together (memsw): swap is the difference.
void read_memory_v1(const cg_place& m, cgroup_info* info, bool whole) noexcept {
    info->mem_max = limit_in(m.dir, "memory.limit_in_bytes");
    info->mem_current = u64_in(m, "memory.usage_in_bytes");
    opt_u64 memsw_max = limit_in(m.dir, "memory.memsw.limit_in_bytes");
    // With 3 GiB for both and 2 GiB for memory, swap gets 1 GiB. Without a memory limit nothing
    // can be taken off, and the combined limit stands for swap as a whole.
    if (memsw_max.has)
        info->swap_max = info->mem_max.has ? difference(memsw_max, info->mem_max) : memsw_max;
    const char* oom_keys[] = {"oom_kill"};
    scan_keys(m.dir, "memory.oom_control", oom_keys, &info->oom_kills, 1);
    if (!whole) return;
    info->mem_peak = u64_in(m, "memory.max_usage_in_bytes");
    // Uses mem_current as read above, so that line must come first; if it has no value, swap use
    // has none either.
    info->swap_current = difference(u64_in(m, "memory.memsw.usage_in_bytes"), info->mem_current);
    // The total_ figures include the child cgroups, as usage_in_bytes does.
    const char* stat_keys[] = {"total_rss", "total_cache", "rss", "cache"};
    opt_u64 stat[4] = {};
    scan_keys(m.dir, "memory.stat", stat_keys, stat, 4);
    // The plain keys are the fallback when the total_ ones are absent; slots 0 and 2 are the two
    // forms of the same figure, as are 1 and 3.
    info->anon = stat[0].has ? stat[0] : stat[2];
    info->file = stat[1].has ? stat[1] : stat[3];
}

void read_pids(cgroup_info* info) noexcept {
    const cg_place& p = s_places[CG_PIDS];
    info->pids_current = read_pids_current(p);
    if (p.version) info->pids_max = limit_in(p.dir, "pids.max");
}

// Pressure belongs to a cgroup only from its own v2 files. A v1 cgroup
// beside the unified hierarchy has none: the unified place is then the root,
// whose files give the machine's figures, not the cgroup's.
void read_cgroup_pressure(cgroup_info* info) noexcept {
    if (info->version != 2 || !s_v2_place.version) return;
    static const char* const kFiles[] = {"cpu.pressure", "memory.pressure", "io.pressure"};
    for (int i = 0; i < 3; ++i) {
        int n = std::snprintf(s_file, sizeof s_file, "%s/%s", s_v2_place.dir, kFiles[i]);
        // A path that was cut could name another file, so it is skipped and that pressure entry
        // stays empty.
        if (n > 0 && static_cast<size_t>(n) < sizeof s_file) read_pressure(s_file, &info->pressure[i]);
    }
}

// Zero stands for unknown; find_effective turns it into a value that is not there, so a failed
// read never passes for a machine without memory.
uint64_t read_mem_total() noexcept {
    telvar_mem_t m;
    return telvar_collect_mem(&m) == 0 ? m.total : 0;
}

// Tries the kernel's list first, where 0-3 counts as 4 CPUs, then the C library's count. Zero
// means that neither gave an answer.
uint64_t online_cpus() noexcept {
    char buf[1024];
    if (io::read_file("/sys/devices/system/cpu/online", buf, sizeof buf) >= 0) {
        int n = count_cpu_list(buf);
        if (n > 0) return static_cast<uint64_t>(n);
    }
    long n = io::sys().sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Needs cpuset_cpus, so read_cpu must have run. The smallest known bound wins: 8 CPUs online, a
// limit of 2.5 cores and a cpuset of 4 CPUs give 2.5. An unknown bound is passed over, and only
// when all are unknown is there no result.
void find_effective(cgroup_info* info) noexcept {
    uint64_t online = online_cpus();
    opt_f64 cores{static_cast<double>(online), online > 0};
    opt_f64 limit = least_cpu_limit(s_places[CG_CPU]);
    if (limit.has && (!cores.has || limit.v < cores.v)) cores = limit;
    if (info->cpuset_cpus.has && (!cores.has || info->cpuset_cpus.v < cores.v))
        cores = opt_f64{static_cast<double>(info->cpuset_cpus.v), true};
    info->effective_cores = cores;

    uint64_t total = read_mem_total();
    opt_u64 memory{total, total > 0};
    opt_u64 least = least_memory_limit(s_places[CG_MEMORY]);
    // The machine's memory caps the result, which also covers the huge number a v1 hierarchy may
    // report when no limit is set.
    if (least.has && (!memory.has || least.v < memory.v)) memory = least;
    info->effective_memory = memory;
}

// "ID:CONTROLLERS:PATH"; ID 0 with no controllers is the unified hierarchy.
void apply_cgroup_line(const char* line, cg_paths* out) noexcept {
    const char* c1 = std::strchr(line, ':');
    // Only the first two colons divide the line, so a path may hold colons itself. In
    // "4:cpu,cpuacct:/app" the list is "cpu,cpuacct" and the path "/app".
    const char* c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
    if (!c2) return;
    const char* path = c2 + 1;
    size_t list_len = static_cast<size_t>(c2 - (c1 + 1));
    // In "0::/app" the two colons touch and the length is 0. The first such line is kept, and no
    // line with an empty list goes on to the v1 names.
    if (list_len == 0) {
        if (c1 - line == 1 && line[0] == '0' && !out->has_v2) {
            io::copy_text(out->v2, sizeof out->v2, path);
            out->has_v2 = true;
        }
        return;
    }
    for (int c = 0; c < CG_COUNT; ++c) {
        // One line may serve several controllers, since v1 can mount them together, so the loop
        // does not stop at a match. A controller that already has a path keeps it.
        if (out->has_v1[c] || !token_in_list(c1 + 1, list_len, kV1Names[c])) continue;
        io::copy_text(out->v1[c], sizeof out->v1[c], path);
        out->has_v1[c] = true;
    }
}

// -1 with a message when the file cannot be read or holds no line.
int read_cgroup_file(int32_t pid, cg_paths* out) noexcept {
    // The record is reused between calls; without this, flags and paths of the process read before
    // would survive.
    std::memset(out, 0, sizeof *out);
    char file[64];
    if (pid == 0)
        std::snprintf(file, sizeof file, "/proc/self/cgroup");
    else
        std::snprintf(file, sizeof file, "/proc/%d/cgroup", pid);
    io::LineReader r(file);
    // Saved at once, because later calls may change errno before the message is made. It is looked
    // at only when the open failed.
    int err = errno;
    int lines = 0;
    if (r.ok())
        while (next_line(r, s_line, sizeof s_line)) {
            apply_cgroup_line(s_line, out);
            ++lines;
        }
    // One line is enough, even if it names no controller known here; the process then simply ends
    // up without a place.
    if (lines > 0) return 0;
    // A process that ended may show as a missing file, as ESRCH or as a file without lines. These
    // share the plain message, while other failures, such as a refused permission, report the
    // system's reason.
    if (!r.ok() && err != ENOENT && err != ESRCH) {
        char msg[128];
        set_error_errno(err, "Failed to read %s: %s", file, strerror_r(err, msg, sizeof msg));
    } else {
        telvar_set_error("No such process: %d", pid);
    }
    return -1;
}

// Each controller's place: its v1 hierarchy when it has one, else the unified one.
int place_controllers(const cg_paths& paths, const cg_mounts& mounts) noexcept {
    int version = 0;
    s_v2_place.version = 0;
    if (paths.has_v2 && mounts.v2.found && place_under(mounts.v2, paths.v2, &s_v2_place))
        s_v2_place.version = 2;
    for (int c = 0; c < CG_COUNT; ++c) {
        cg_place& p = s_places[c];
        // Clears what the last collection left; a controller that finds no place must not keep the
        // directory of another process.
        p.version = 0;
        if (paths.has_v1[c] && mounts.v1[c].found && place_under(mounts.v1[c], paths.v1[c], &p)) {
            p.version = 1;
            version = 1;
        } else if (s_v2_place.version) {
            // Copies the version along with the directory, so the controller's readers then choose
            // the v2 files.
            p = s_v2_place;
        }
    }
    if (!version && s_v2_place.version) version = 2;
    return version;
}

// The path shown: the unified one, or on v1 the memory controller's (the
// one whose limit matters most), else the first controller's.
void choose_path(const cg_paths& paths, int version, char* out, size_t cap) noexcept {
    out[0] = '\0';
    static const cg_controller order[] = {CG_MEMORY, CG_CPU, CG_USAGE, CG_CPUSET, CG_PIDS, CG_IO};
    if (version == 1) {
        for (cg_controller c : order)
            if (s_places[c].version == 1) {
                io::copy_text(out, cap, paths.v1[c]);
                return;
            }
    }
    if (paths.has_v2) {
        io::copy_text(out, cap, paths.v2);
        return;
    }
    for (cg_controller c : order)
        if (paths.has_v1[c]) {
            io::copy_text(out, cap, paths.v1[c]);
            return;
        }
}

// The counters of each cgroup read (latest reading and base, the rate
// window), keyed by the directories they come from.
struct rate_entry {
    // Owned by the entry: a strdup copy, freed when the entry is swept or the table released.
    char* key;
    reading_window<cg_counters> w;
};
heap_table<rate_entry, hooked_heap> s_rates;
// Room for two paths, the newline between them and the closing zero.
char s_key[2 * kCgPathMax + 2];

// Tests only the part before the newline, the directory of the CPU usage: for "/a\n/b" that is
// "/a". An entry whose first part is empty counts as gone.
bool entry_dir_exists(const rate_entry& e) noexcept {
    char dir[kCgPathMax];
    const char* nl = std::strchr(e.key, '\n');
    size_t n = nl ? static_cast<size_t>(nl - e.key) : std::strlen(e.key);
    if (n == 0 || n >= sizeof dir) return false;
    std::memcpy(dir, e.key, n);
    dir[n] = '\0';
    int fd = io::open_directory(dir);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Drops the entries of cgroups that are gone, so that a full table grows
// only when the machine holds more cgroups.
void sweep_rates() noexcept {
    // Survivors move down in place. kept never passes i, so no entry is overwritten before it was
    // looked at, and keys move with their entries. The sweep shifts entries, so pointers into the
    // table from before it no longer hold.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_rates.count; ++i) {
        if (entry_dir_exists(s_rates.data[i]))
            s_rates.data[kept++] = s_rates.data[i];
        else
            std::free(s_rates.data[i].key);
    }
    s_rates.count = kept;
}

// Null when memory runs out; the caller then goes without a base reading and the rest of the
// record is still filled.
rate_entry* add_rate(const char* key) noexcept {
    if (s_rates.count == static_cast<uint32_t>(s_rates.capacity)) sweep_rates();
    // Copied before the push, so the table never holds an entry without a key; if the push fails
    // the copy is freed here.
    char* copy = strdup(key);
    if (!copy) return nullptr;
    rate_entry* e = s_rates.push();
    if (!e) {
        std::free(copy);
        return nullptr;
    }
    e->key = copy;
    // The slot may have held an entry that was swept, so the window starts empty rather than with
    // another cgroup's readings.
    e->w = reading_window<cg_counters>{};
    return e;
}

// The pointer is good only until the next add_rate, which may sweep or grow the table.
rate_entry* find_rate(const char* key) noexcept {
    for (uint32_t i = 0; i < s_rates.count; ++i)
        if (std::strcmp(s_rates.data[i].key, key) == 0) return &s_rates.data[i];
    return nullptr;
}

// A value missing on either side is no sign of a restart, so one failed read does not throw the
// window away.
bool below(opt_u64 now, opt_u64 was) noexcept { return now.has && was.has && now.v < was.v; }

void apply_rates(const cg_counters& now, cgroup_info* info) noexcept {
    // Both directories go into the key because on v1 usage and I/O may come from different
    // hierarchies. A controller without a place leaves its part empty, so its old directory cannot
    // slip in.
    std::snprintf(s_key, sizeof s_key, "%s\n%s",
                  s_places[CG_USAGE].version ? s_places[CG_USAGE].dir : "",
                  s_places[CG_IO].version ? s_places[CG_IO].dir : "");
    rate_entry* e = find_rate(s_key);
    if (!e) e = add_rate(s_key);
    // Without an earlier reading these defaults go to the rate functions as they are; elapsed
    // starts at 1.0 so that it is never zero.
    cg_counters prev{};
    double elapsed = 1.0;
    if (e) {
        // A cgroup made anew under the same path: its counters start again.
        const cg_counters& l = e->w.latest;
        // One counter going down is enough: usage falling from 900 to 40 cannot happen within the
        // life of one cgroup.
        bool back = below(now.usage_ns, l.usage_ns) || below(now.read_bytes, l.read_bytes) ||
                    below(now.write_bytes, l.write_bytes);
        // Must come before the step, which would otherwise measure the new counters against those
        // of the old cgroup.
        if (e->w.known() && back)
            e->w.forget();
        double seconds;
        // Hands in the new reading and gets the base and the seconds between them; null means
        // there is nothing to compare with yet.
        if (const cg_counters* from = e->w.step(rule_clock(), now, &seconds)) {
            prev = *from;
            elapsed = seconds;
        }
    }
    info->usage_percent = cpu_share_of(now.usage_ns, prev.usage_ns, elapsed);
    info->read_bytes_sec = rate_of(now.read_bytes, prev.read_bytes, elapsed);
    info->write_bytes_sec = rate_of(now.write_bytes, prev.write_bytes, elapsed);
}

}  // namespace

// The order is fixed: paths and mounts give the places, and every reader below works from the
// places. Pid 0 is the calling process. On -1 the record holds only zero bytes and a message is
// set; a figure that cannot be read is no failure and just has no value.
int collect_cgroup(int32_t pid, cgroup_info* info, bool whole) noexcept {
    // Every member's default is all zero bytes; the record is too large for a
    // value-initialised copy on the stack.
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    if (pid < 0) {
        telvar_set_error("No such process: %d", pid);
        return -1;
    }
    if (read_cgroup_file(pid, &s_paths) != 0) return -1;
    read_cgroup_mounts(&s_mounts);
    info->version = place_controllers(s_paths, s_mounts);
    choose_path(s_paths, info->version, info->path, sizeof info->path);

    read_cpu(info);
    cg_counters now;
    read_cg_counters(s_places[CG_USAGE], s_places[CG_IO], &now);
    info->usage_sec = opt_f64{static_cast<double>(now.usage_ns.v) / 1e9, now.usage_ns.has};
    info->read_bytes = now.read_bytes;
    info->write_bytes = now.write_bytes;
    // Only a whole collection touches the rate table, so reading the metrics does not shift the
    // windows behind the document's rates.
    if (whole) apply_rates(now, info);

    const cg_place& m = s_places[CG_MEMORY];
    if (m.version == 2)
        read_memory_v2(m, info, whole);
    else if (m.version == 1)
        read_memory_v1(m, info, whole);
    read_pids(info);
    if (whole) read_cgroup_pressure(info);
    // Comes after read_cpu for the cpuset count, and compares limits of the whole ancestry, not
    // only those stored above.
    find_effective(info);
    return 0;
}

namespace {

void put_u64(strbuf* b, opt_u64 v) noexcept { json_or_null(b, v); }
void put_fixed(strbuf* b, opt_f64 v) noexcept { json_or_null(b, v, 2); }

}  // namespace

// Commas and braces are part of the literals, so a member added or moved must take its punctuation
// along. Figures without a value are still written, as null, which keeps the set of keys the same
// for every cgroup.
void serialize_cgroup(strbuf* b, const cgroup_info* c) noexcept {
    strbuf_append_literal(b, "{\"version\":");
    // Version 0 means no hierarchy was found and is shown as null.
    put_u64(b, opt_u64{static_cast<uint64_t>(c->version), c->version != 0});
    strbuf_append_literal(b, ",\"path\":");
    if (c->path[0]) {
        strbuf_append_literal(b, "\"");
        // Escaped because a cgroup is a directory, and its name may hold quotes or backslashes.
        strbuf_append_escaped_json(b, c->path);
        strbuf_append_literal(b, "\"");
    } else {
        strbuf_append_literal(b, "null");
    }
    strbuf_append_literal(b, ",\"cpu\":{\"limit_cores\":");
    put_fixed(b, c->limit_cores);
    strbuf_append_literal(b, ",\"cpuset_cpus\":");
    put_u64(b, c->cpuset_cpus);
    strbuf_append_literal(b, ",\"usage_seconds_total\":");
    put_fixed(b, c->usage_sec);
    strbuf_append_literal(b, ",\"usage_percent\":");
    put_fixed(b, c->usage_percent);
    strbuf_append_literal(b, ",\"throttled_periods_total\":");
    put_u64(b, c->throttled_periods);
    strbuf_append_literal(b, ",\"throttled_seconds_total\":");
    put_fixed(b, c->throttled_sec);
    strbuf_append_literal(b, "},\"memory\":{\"max\":");
    put_u64(b, c->mem_max);
    strbuf_append_literal(b, ",\"high\":");
    put_u64(b, c->mem_high);
    strbuf_append_literal(b, ",\"current\":");
    put_u64(b, c->mem_current);
    strbuf_append_literal(b, ",\"peak\":");
    put_u64(b, c->mem_peak);
    strbuf_append_literal(b, ",\"swap_max\":");
    put_u64(b, c->swap_max);
    strbuf_append_literal(b, ",\"swap_current\":");
    put_u64(b, c->swap_current);
    strbuf_append_literal(b, ",\"anon\":");
    put_u64(b, c->anon);
    strbuf_append_literal(b, ",\"file\":");
    put_u64(b, c->file);
    strbuf_append_literal(b, ",\"oom_kills_total\":");
    put_u64(b, c->oom_kills);
    strbuf_append_literal(b, "},\"pids\":{\"current\":");
    put_u64(b, c->pids_current);
    strbuf_append_literal(b, ",\"max\":");
    put_u64(b, c->pids_max);
    strbuf_append_literal(b, "},\"io\":{\"read_bytes_total\":");
    put_u64(b, c->read_bytes);
    strbuf_append_literal(b, ",\"write_bytes_total\":");
    put_u64(b, c->write_bytes);
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    put_u64(b, c->read_bytes_sec);
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    put_u64(b, c->write_bytes_sec);
    strbuf_append_literal(b, "},\"pressure\":");
    write_pressure_set(b, c->pressure);
    strbuf_append_literal(b, ",\"effective\":{\"cores\":");
    put_fixed(b, c->effective_cores);
    strbuf_append_literal(b, ",\"memory_bytes\":");
    put_u64(b, c->effective_memory);
    strbuf_append_literal(b, "}}");
}

// The record itself is not used; the call leaves a first reading in s_rates, so a later query of
// the same cgroup has something to measure from.
void prime_cgroup() noexcept { collect_cgroup(0, &s_info); }

void release_cgroup() noexcept {
    // The table knows the keys only as plain pointers, so they are freed before its storage goes.
    for (uint32_t i = 0; i < s_rates.count; ++i) std::free(s_rates.data[i].key);
    s_rates.release();
}

namespace {
cgroup_info s_metrics_info;  // large: kept out of the stack
}  // namespace

// Covers the calling process's own cgroup and uses a record apart from s_info, so a scrape leaves
// that one alone. Without a hierarchy it writes nothing, not even the machine's own bounds.
void write_cgroup_metrics(Exposition& e) noexcept {
    cgroup_info& info = s_metrics_info;
    if (collect_cgroup(0, &info, false) != 0 || info.version == 0) return;
    // The family is opened only when there is a value, so no family appears without a sample.
    auto gauge = [&](const char* name, const char* help, bool have, double v) {
        if (!have) return;
        e.family(name, expo_type::gauge, nullptr, help);
        e.sample(v);
    };
    // Passes the integer on as it is, where the gauge helper would turn it into a double and lose
    // exactness above 2^53.
    auto bytes = [&](const char* name, const char* help, opt_u64 v) {
        if (!v.has) return;
        e.family(name, expo_type::gauge, "bytes", help);
        e.sample(v.v);
    };
    gauge("telvar_cgroup_cpu_limit_cores", "The cgroup's CPU limit in cores.",
          info.limit_cores.has, info.limit_cores.v);
    gauge("telvar_cgroup_effective_cores", "CPUs the cgroup can really use.",
          info.effective_cores.has, info.effective_cores.v);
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
    bytes("telvar_cgroup_memory_max_bytes", "The cgroup's memory limit.", info.mem_max);
    bytes("telvar_cgroup_memory_high_bytes", "The cgroup's memory throttling point.", info.mem_high);
    bytes("telvar_cgroup_memory_current_bytes", "Memory the cgroup uses.", info.mem_current);
    bytes("telvar_cgroup_swap_max_bytes", "The cgroup's swap limit.", info.swap_max);
    bytes("telvar_cgroup_effective_memory_bytes", "Memory the cgroup can really use.",
          info.effective_memory);
    if (info.oom_kills.has) {
        e.family("telvar_cgroup_oom_kills", expo_type::counter, nullptr,
                 "Processes of the cgroup killed for want of memory.");
        e.sample(info.oom_kills.v);
    }
    // The number is converted even when it is missing; the flag beside it decides whether it is
    // used.
    gauge("telvar_cgroup_pids_current", "Tasks in the cgroup.", info.pids_current.has,
          static_cast<double>(info.pids_current.v));
    gauge("telvar_cgroup_pids_max", "The cgroup's task limit.", info.pids_max.has,
          static_cast<double>(info.pids_max.v));
}

}  // namespace tv

extern "C" const char* telvar_cgroup(int32_t pid) noexcept {
    // Held to the end of the function, since collecting and writing both use s_info and the other
    // statics.
    tv::QueryLock lock;
    static tv::query_buffer s_buf{4096};
    strbuf* b = tv::begin_document(&s_buf);
    // The reason for a failure is left in the library's error message; the caller gets an empty
    // but valid object.
    if (tv::collect_cgroup(pid, &tv::s_info) != 0) return "{}";
    tv::serialize_cgroup(b, &tv::s_info);
    return strbuf_text_or(b, "{}");
}
