// The cgroup of one process: its limits, usage and pressure, from a v1
// controller hierarchy where the controller is mounted on one, from the
// unified hierarchy otherwise, and the limits a program really runs under.
#include "collectors/cgroup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "collectors/disks.h"
#include "core/areas.h"
#include "core/library.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "telvar.h"

namespace tv {
namespace {

// v1 names of the controllers, in the order of cg_controller.
const char* const kV1Names[CG_COUNT] = {"cpu", "cpuacct", "cpuset", "memory", "pids", "blkio"};

// v1 writes "unlimited" as the largest page-aligned long: anything from the
// largest one aligned to 64 KiB pages up is no limit.
constexpr uint64_t kV1Unlimited = 0x7FFFFFFFFFFF0000ULL;

cg_mounts s_mounts;
cgroup_info s_info;

// The paths /proc/PID/cgroup gives: one per v1 controller and the unified one.
struct cg_paths {
    char v1[CG_COUNT][kCgPathMax];
    bool has_v1[CG_COUNT];
    char v2[kCgPathMax];
    bool has_v2;
};
cg_paths s_paths;
cg_place s_places[CG_COUNT];
cg_place s_v2_place;

const char* skip_blanks(const char* p) noexcept {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    return p;
}

bool token_in_list(const char* list, size_t len, const char* name) noexcept {
    size_t n = std::strlen(name);
    const char* end = list + len;
    for (const char* p = list; p < end;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
        const char* stop = comma ? comma : end;
        if (static_cast<size_t>(stop - p) == n && std::memcmp(p, name, n) == 0) return true;
        p = stop + 1;
    }
    return false;
}

// Decodes mountinfo's octal escapes (\040 for a blank) into out.
bool unescape_field(const char* s, size_t len, char* out, size_t cap) noexcept {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c == '\\' && i + 3 < len && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            c = static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        }
        if (o + 1 >= cap) return false;
        out[o++] = c;
    }
    out[o] = '\0';
    return true;
}

// Splits off the next blank-separated field of a mountinfo line.
bool next_field(const char*& p, const char** start, size_t* len) noexcept {
    while (*p == ' ') ++p;
    if (!*p || *p == '\n') return false;
    *start = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    *len = static_cast<size_t>(p - *start);
    return true;
}

void keep_mount(cg_mount* m, const char* root, size_t root_len, const char* dir,
                size_t dir_len) noexcept {
    if (m->found) return;
    if (unescape_field(root, root_len, m->root, sizeof m->root) &&
        unescape_field(dir, dir_len, m->dir, sizeof m->dir))
        m->found = true;
}

// "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
void apply_mountinfo_line(const char* line, cg_mounts* out) noexcept {
    const char* p = line;
    const char* f[5];
    size_t n[5];
    for (int i = 0; i < 5; ++i)
        if (!next_field(p, &f[i], &n[i])) return;
    const char* s;
    size_t len;
    // The optional fields end at a lone "-".
    do {
        if (!next_field(p, &s, &len)) return;
    } while (!(len == 1 && *s == '-'));
    const char* type;
    size_t type_len;
    const char* source;
    size_t source_len;
    const char* opts;
    size_t opts_len;
    if (!next_field(p, &type, &type_len) || !next_field(p, &source, &source_len) ||
        !next_field(p, &opts, &opts_len))
        return;
    if (type_len == 7 && std::memcmp(type, "cgroup2", 7) == 0) {
        keep_mount(&out->v2, f[3], n[3], f[4], n[4]);
    } else if (type_len == 6 && std::memcmp(type, "cgroup", 6) == 0) {
        for (int c = 0; c < CG_COUNT; ++c)
            if (token_in_list(opts, opts_len, kV1Names[c]))
                keep_mount(&out->v1[c], f[3], n[3], f[4], n[4]);
    }
}

// The next whole line, without its newline; a line longer than cap - 1 bytes
// is skipped whole rather than read as pieces.
bool next_line(io::LineReader& r, char* line, size_t cap) noexcept {
    while (r.next(line, cap)) {
        size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') {
            line[n - 1] = '\0';
            return true;
        }
        if (n + 1 < cap) return true;  // the last line, without a newline
        while (r.next(line, cap)) {
            n = std::strlen(line);
            if (n && line[n - 1] == '\n') break;
        }
    }
    return false;
}

char s_line[kCgPathMax + 256];
char s_file[kCgPathMax + 64];

// dir + "/" + name read whole into buf; false when it does not open.
bool read_in(const char* dir, const char* name, char* buf, size_t cap) noexcept {
    int n = std::snprintf(s_file, sizeof s_file, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof s_file) return false;
    return io::read_file(s_file, buf, cap) >= 0;
}

bool read_u64_in(const char* dir, const char* name, uint64_t* out) noexcept {
    char buf[64];
    if (!read_in(dir, name, buf, sizeof buf)) return false;
    const char* p = buf;
    return io::scan_u64(p, *out);
}

opt_u64 u64_in(const cg_place& place, const char* name) noexcept {
    opt_u64 v{0, false};
    if (place.version) v.has = read_u64_in(place.dir, name, &v.v);
    return v;
}

opt_u64 limit_in(const char* dir, const char* name) noexcept {
    opt_u64 v{0, false};
    char buf[64];
    if (read_in(dir, name, buf, sizeof buf)) parse_limit(buf, &v);
    return v;
}

// The values of keys in a file of "key value" lines, read line by line.
bool scan_keys(const char* dir, const char* name, const char* const* keys, opt_u64* values,
               int count) noexcept {
    int n = std::snprintf(s_file, sizeof s_file, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof s_file) return false;
    io::LineReader r(s_file);
    if (!r.ok()) return false;
    char line[256];
    while (next_line(r, line, sizeof line)) {
        for (int i = 0; i < count; ++i) {
            size_t k = std::strlen(keys[i]);
            if (std::strncmp(line, keys[i], k) != 0 || line[k] != ' ') continue;
            const char* p = line + k;
            values[i].has = io::scan_u64(p, values[i].v);
        }
    }
    return true;
}

// The path component cut off the end of a place's directory; false at the
// mount point itself.
bool step_up(char* dir, size_t base_len) noexcept {
    size_t n = std::strlen(dir);
    if (n <= base_len) return false;
    while (n > base_len && dir[n - 1] != '/') --n;
    if (n > base_len) --n;  // the slash
    dir[n] = '\0';
    return true;
}

char s_walk[kCgPathMax];

// The least memory limit from the cgroup up to its hierarchy's root.
opt_u64 least_memory_limit(const cg_place& m) noexcept {
    opt_u64 least{0, false};
    if (!m.version) return least;
    const char* file = m.version == 2 ? "memory.max" : "memory.limit_in_bytes";
    io::copy_text(s_walk, sizeof s_walk, m.dir);
    do {
        opt_u64 v = limit_in(s_walk, file);
        if (v.has && (!least.has || v.v < least.v)) least = v;
    } while (step_up(s_walk, m.base_len));
    return least;
}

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
    if (!io::scan_i64(p, quota) || quota <= 0) return v;
    if (!read_u64_in(dir, "cpu.cfs_period_us", &period) || period == 0) return v;
    v.v = static_cast<double>(quota) / static_cast<double>(period);
    v.has = true;
    return v;
}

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
        v = cpus_in(c.dir, "cpuset.effective_cpus");
        if (!v.has) v = cpus_in(c.dir, "cpuset.cpus");
    } else if (c.version == 2) {
        io::copy_text(s_walk, sizeof s_walk, c.dir);
        do {
            v = cpus_in(s_walk, "cpuset.cpus.effective");
        } while (!v.has && step_up(s_walk, c.base_len));
    }
    return v;
}

void read_cpu(cgroup_info* info) noexcept {
    const cg_place& cpu = s_places[CG_CPU];
    if (cpu.version) info->limit_cores = cpu_limit_in(cpu.dir, cpu.version);
    info->cpuset_cpus = read_cpuset(s_places[CG_CPUSET]);
    if (cpu.version == 2) {
        const char* keys[] = {"nr_throttled", "throttled_usec"};
        opt_u64 v[2] = {};
        scan_keys(cpu.dir, "cpu.stat", keys, v, 2);
        info->throttled_periods = v[0];
        info->throttled_sec = opt_f64{static_cast<double>(v[1].v) / 1e6, v[1].has};
    } else if (cpu.version == 1) {
        const char* keys[] = {"nr_throttled", "throttled_time"};
        opt_u64 v[2] = {};
        scan_keys(cpu.dir, "cpu.stat", keys, v, 2);
        info->throttled_periods = v[0];
        info->throttled_sec = opt_f64{static_cast<double>(v[1].v) / 1e9, v[1].has};
    }
}

opt_u64 difference(opt_u64 total, opt_u64 part) noexcept {
    if (!total.has || !part.has) return opt_u64{0, false};
    return opt_u64{total.v >= part.v ? total.v - part.v : 0, true};
}

void read_memory_v2(const cg_place& m, cgroup_info* info) noexcept {
    info->mem_max = limit_in(m.dir, "memory.max");
    info->mem_high = limit_in(m.dir, "memory.high");
    info->mem_current = u64_in(m, "memory.current");
    info->mem_peak = u64_in(m, "memory.peak");
    info->swap_max = limit_in(m.dir, "memory.swap.max");
    info->swap_current = u64_in(m, "memory.swap.current");
    const char* stat_keys[] = {"anon", "file"};
    opt_u64 stat[2] = {};
    scan_keys(m.dir, "memory.stat", stat_keys, stat, 2);
    info->anon = stat[0];
    info->file = stat[1];
    const char* event_keys[] = {"oom_kill"};
    scan_keys(m.dir, "memory.events", event_keys, &info->oom_kills, 1);
}

// v1 counts memory and swap together (memsw): swap is the difference.
void read_memory_v1(const cg_place& m, cgroup_info* info) noexcept {
    info->mem_max = limit_in(m.dir, "memory.limit_in_bytes");
    info->mem_current = u64_in(m, "memory.usage_in_bytes");
    info->mem_peak = u64_in(m, "memory.max_usage_in_bytes");
    opt_u64 memsw_max = limit_in(m.dir, "memory.memsw.limit_in_bytes");
    if (memsw_max.has)
        info->swap_max = info->mem_max.has ? difference(memsw_max, info->mem_max) : memsw_max;
    info->swap_current = difference(u64_in(m, "memory.memsw.usage_in_bytes"), info->mem_current);
    // The total_ figures include the child cgroups, as usage_in_bytes does.
    const char* stat_keys[] = {"total_rss", "total_cache", "rss", "cache"};
    opt_u64 stat[4] = {};
    scan_keys(m.dir, "memory.stat", stat_keys, stat, 4);
    info->anon = stat[0].has ? stat[0] : stat[2];
    info->file = stat[1].has ? stat[1] : stat[3];
    const char* oom_keys[] = {"oom_kill"};
    scan_keys(m.dir, "memory.oom_control", oom_keys, &info->oom_kills, 1);
}

void read_pids(cgroup_info* info) noexcept {
    const cg_place& p = s_places[CG_PIDS];
    info->pids_current = read_pids_current(p);
    if (p.version) info->pids_max = limit_in(p.dir, "pids.max");
}

void read_pressure(cgroup_info* info) noexcept {
    if (!s_v2_place.version) return;
    struct {
        const char* name;
        psi_resource* out;
    } files[] = {{"cpu.pressure", &info->psi_cpu},
                 {"memory.pressure", &info->psi_memory},
                 {"io.pressure", &info->psi_io}};
    char buf[512];
    for (auto& f : files) {
        if (read_in(s_v2_place.dir, f.name, buf, sizeof buf) && parse_pressure(buf, f.out))
            info->has_pressure = true;
    }
}

uint64_t read_mem_total() noexcept {
    telvar_mem_t m;
    return telvar_collect_mem(&m) == 0 ? m.total : 0;
}

uint64_t online_cpus() noexcept {
    char buf[1024];
    if (io::read_file("/sys/devices/system/cpu/online", buf, sizeof buf) >= 0) {
        int n = count_cpu_list(buf);
        if (n > 0) return static_cast<uint64_t>(n);
    }
    long n = io::sys().sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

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
    if (least.has && (!memory.has || least.v < memory.v)) memory = least;
    info->effective_memory = memory;
}

// "ID:CONTROLLERS:PATH"; ID 0 with no controllers is the unified hierarchy.
void apply_cgroup_line(const char* line, cg_paths* out) noexcept {
    const char* c1 = std::strchr(line, ':');
    const char* c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
    if (!c2) return;
    const char* path = c2 + 1;
    size_t list_len = static_cast<size_t>(c2 - (c1 + 1));
    if (list_len == 0) {
        if (c1 - line == 1 && line[0] == '0' && !out->has_v2) {
            io::copy_text(out->v2, sizeof out->v2, path);
            out->has_v2 = true;
        }
        return;
    }
    for (int c = 0; c < CG_COUNT; ++c) {
        if (out->has_v1[c] || !token_in_list(c1 + 1, list_len, kV1Names[c])) continue;
        io::copy_text(out->v1[c], sizeof out->v1[c], path);
        out->has_v1[c] = true;
    }
}

// -1 with a message when the file cannot be read or holds no line.
int read_cgroup_file(int32_t pid, cg_paths* out) noexcept {
    std::memset(out, 0, sizeof *out);
    char file[64];
    if (pid == 0)
        std::snprintf(file, sizeof file, "/proc/self/cgroup");
    else
        std::snprintf(file, sizeof file, "/proc/%d/cgroup", pid);
    io::LineReader r(file);
    int err = errno;
    int lines = 0;
    if (r.ok())
        while (next_line(r, s_line, sizeof s_line)) {
            apply_cgroup_line(s_line, out);
            ++lines;
        }
    if (lines > 0) return 0;
    if (!r.ok() && err != ENOENT && err != ESRCH) {
        char msg[128];
        telvar_set_error("Failed to read %s: %s", file, strerror_r(err, msg, sizeof msg));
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
        p.version = 0;
        if (paths.has_v1[c] && mounts.v1[c].found && place_under(mounts.v1[c], paths.v1[c], &p)) {
            p.version = 1;
            version = 1;
        } else if (s_v2_place.version) {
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

// Previous counters of each cgroup read, keyed by the directories they
// come from, each with its own clock.
struct rate_entry {
    char* key;
    cg_counters prev;
    area_clock clock;
};
rate_entry* s_rates;
size_t s_rates_count, s_rates_cap;
char s_key[2 * kCgPathMax + 2];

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
    size_t kept = 0;
    for (size_t i = 0; i < s_rates_count; ++i) {
        if (entry_dir_exists(s_rates[i]))
            s_rates[kept++] = s_rates[i];
        else
            std::free(s_rates[i].key);
    }
    s_rates_count = kept;
}

rate_entry* add_rate(const char* key) noexcept {
    if (s_rates_count == s_rates_cap) sweep_rates();
    if (s_rates_count == s_rates_cap) {
        size_t cap = s_rates_cap ? s_rates_cap * 2 : 8;
        void* grown = std::realloc(s_rates, cap * sizeof *s_rates);
        if (!grown) return nullptr;
        s_rates = static_cast<rate_entry*>(grown);
        s_rates_cap = cap;
    }
    char* copy = strdup(key);
    if (!copy) return nullptr;
    rate_entry& e = s_rates[s_rates_count++];
    e = rate_entry{copy, {}, {0, 0}};
    return &e;
}

rate_entry* find_rate(const char* key) noexcept {
    for (size_t i = 0; i < s_rates_count; ++i)
        if (std::strcmp(s_rates[i].key, key) == 0) return &s_rates[i];
    return nullptr;
}

void apply_rates(const cg_counters& now, cgroup_info* info) noexcept {
    std::snprintf(s_key, sizeof s_key, "%s\n%s",
                  s_places[CG_USAGE].version ? s_places[CG_USAGE].dir : "",
                  s_places[CG_IO].version ? s_places[CG_IO].dir : "");
    rate_entry* e = find_rate(s_key);
    if (!e) e = add_rate(s_key);
    cg_counters prev{};
    double elapsed = 1.0;
    if (e) {
        bool first = e->clock.sec == 0 && e->clock.nsec == 0;
        elapsed = get_elapsed_sec(&e->clock);
        if (!first) prev = e->prev;
        e->prev = now;
    }
    info->usage_percent.has = now.usage_ns.has;
    if (now.usage_ns.has && prev.usage_ns.has && now.usage_ns.v >= prev.usage_ns.v)
        info->usage_percent.v =
            static_cast<double>(now.usage_ns.v - prev.usage_ns.v) / 1e7 / elapsed;
    info->read_bytes_sec = rate_of(now.read_bytes, prev.read_bytes, elapsed);
    info->write_bytes_sec = rate_of(now.write_bytes, prev.write_bytes, elapsed);
}

}  // namespace

opt_u64 rate_of(opt_u64 now, opt_u64 prev, double elapsed) noexcept {
    if (!now.has) return now;
    if (!prev.has || now.v < prev.v) return opt_u64{0, true};
    return opt_u64{bytes_per_sec(now.v - prev.v, elapsed), true};
}

bool read_cgroup_mounts(cg_mounts* out) noexcept {
    std::memset(out, 0, sizeof *out);
    io::LineReader r("/proc/self/mountinfo");
    if (!r.ok()) return false;
    while (next_line(r, s_line, sizeof s_line)) apply_mountinfo_line(s_line, out);
    return true;
}

bool place_under(const cg_mount& m, const char* path, cg_place* out) noexcept {
    if (path[0] != '/') return false;
    // The kernel never names a cgroup "..": such a path is not its own.
    for (const char* p = path; (p = std::strstr(p, "/..")) != nullptr; p += 3)
        if (p[3] == '/' || p[3] == '\0') return false;
    const char* rel = path;
    size_t root_len = std::strlen(m.root);
    if (!(root_len == 1 && m.root[0] == '/')) {
        if (std::strncmp(path, m.root, root_len) != 0 ||
            (path[root_len] != '/' && path[root_len] != '\0'))
            return false;
        rel = path + root_len;
    }
    if (rel[0] == '/' && rel[1] == '\0') rel = "";
    int n = std::snprintf(out->dir, sizeof out->dir, "%s%s", m.dir, rel);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->dir) return false;
    out->base_len = std::strlen(m.dir);
    return true;
}

int count_cpu_list(const char* text) noexcept {
    const char* p = skip_blanks(text);
    if (!*p) return -1;
    long count = 0;
    while (*p) {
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
        if (count > 1L << 30) return -1;
        if (*p == ',') {
            ++p;
            continue;
        }
        p = skip_blanks(p);
        if (*p) return -1;
    }
    return static_cast<int>(count);
}

bool parse_limit(const char* text, opt_u64* out) noexcept {
    const char* p = skip_blanks(text);
    out->has = false;
    if (std::strncmp(p, "max", 3) == 0) return true;
    if (*p == '-') return true;  // -1: no limit
    uint64_t v;
    if (*p < '0' || *p > '9' || !io::scan_u64(p, v)) return false;
    if (v < kV1Unlimited) *out = opt_u64{v, true};
    return true;
}

bool parse_cpu_max(const char* text, opt_f64* out) noexcept {
    const char* p = skip_blanks(text);
    out->has = false;
    if (std::strncmp(p, "max", 3) == 0) return true;
    uint64_t quota, period;
    if (*p < '0' || *p > '9' || !io::scan_u64(p, quota) || !io::scan_u64(p, period) ||
        period == 0)
        return false;
    *out = opt_f64{static_cast<double>(quota) / static_cast<double>(period), true};
    return true;
}

bool find_key(const char* text, const char* key, uint64_t* out) noexcept {
    size_t k = std::strlen(key);
    for (const char* line = text; line && *line;) {
        if (std::strncmp(line, key, k) == 0 && line[k] == ' ') {
            const char* p = line + k;
            return io::scan_u64(p, *out);
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return false;
}

void add_io_stat_line(const char* line, uint64_t* read, uint64_t* write) noexcept {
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
    if (!into) return;
    p = std::strchr(p, ' ');
    uint64_t v;
    if (io::scan_u64(p, v)) *into += v;
}

namespace {

bool parse_psi_line(const char* p, psi_line* out) noexcept {
    const char* a = std::strstr(p, "avg10=");
    const char* b = std::strstr(p, "avg60=");
    const char* c = std::strstr(p, "avg300=");
    const char* t = std::strstr(p, "total=");
    if (!a || !b || !c || !t) return false;
    a += 6;
    b += 6;
    c += 7;
    t += 6;
    return io::scan_double(a, out->avg10) && io::scan_double(b, out->avg60) &&
           io::scan_double(c, out->avg300) && io::scan_u64(t, out->total_us);
}

}  // namespace

bool parse_pressure(const char* text, psi_resource* out) noexcept {
    std::memset(out, 0, sizeof *out);
    for (const char* line = text; line && *line;) {
        const char* nl = std::strchr(line, '\n');
        char one[256];
        size_t n = nl ? static_cast<size_t>(nl - line) : std::strlen(line);
        if (n < sizeof one) {
            std::memcpy(one, line, n);
            one[n] = '\0';
            if (io::starts_with(one, "some "))
                out->has = parse_psi_line(one, &out->some);
            else if (io::starts_with(one, "full "))
                out->has_full = parse_psi_line(one, &out->full);
        }
        line = nl ? nl + 1 : nullptr;
    }
    out->has_full = out->has_full && out->has;
    return out->has;
}

void read_cg_counters(const cg_place& usage, const cg_place& io, cg_counters* out) noexcept {
    *out = cg_counters{};
    if (usage.version == 2) {
        const char* keys[] = {"usage_usec"};
        scan_keys(usage.dir, "cpu.stat", keys, &out->usage_ns, 1);
        out->usage_ns.v *= 1000;
    } else if (usage.version == 1) {
        out->usage_ns.has = read_u64_in(usage.dir, "cpuacct.usage", &out->usage_ns.v);
    }
    if (!io.version) return;
    uint64_t read = 0, write = 0;
    bool opened = false;
    if (io.version == 2) {
        int n = std::snprintf(s_file, sizeof s_file, "%s/io.stat", io.dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof s_file) return;
        io::LineReader r(s_file);
        opened = r.ok();
        while (next_line(r, s_line, sizeof s_line)) add_io_stat_line(s_line, &read, &write);
    } else {
        // The recursive counts include the child cgroups, as v2's do.
        for (const char* name : {"blkio.throttle.io_service_bytes_recursive",
                                 "blkio.throttle.io_service_bytes"}) {
            int n = std::snprintf(s_file, sizeof s_file, "%s/%s", io.dir, name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof s_file) break;
            io::LineReader r(s_file);
            if (!r.ok()) continue;
            opened = true;
            while (next_line(r, s_line, sizeof s_line)) add_blkio_line(s_line, &read, &write);
            break;
        }
    }
    if (!opened) return;
    out->read_bytes = opt_u64{read, true};
    out->write_bytes = opt_u64{write, true};
}

opt_u64 count_procs(const char* dir) noexcept {
    int n = std::snprintf(s_file, sizeof s_file, "%s/cgroup.procs", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof s_file) return opt_u64{0, false};
    io::LineReader r(s_file);
    if (!r.ok()) return opt_u64{0, false};
    uint64_t count = 0;
    char line[64];
    while (next_line(r, line, sizeof line))
        if (line[0]) ++count;
    return opt_u64{count, true};
}

opt_u64 read_memory_current(const cg_place& memory) noexcept {
    if (memory.version == 2) return u64_in(memory, "memory.current");
    return u64_in(memory, "memory.usage_in_bytes");
}

opt_u64 read_pids_current(const cg_place& pids) noexcept { return u64_in(pids, "pids.current"); }

int collect_cgroup(int32_t pid, cgroup_info* info) noexcept {
    std::memset(info, 0, sizeof *info);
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
    apply_rates(now, info);

    const cg_place& m = s_places[CG_MEMORY];
    if (m.version == 2)
        read_memory_v2(m, info);
    else if (m.version == 1)
        read_memory_v1(m, info);
    read_pids(info);
    read_pressure(info);
    find_effective(info);
    return 0;
}

void put_opt_u64(strbuf* b, opt_u64 v) noexcept {
    if (v.has)
        strbuf_append_u64(b, v.v);
    else
        strbuf_append_literal(b, "null");
}

void put_opt_fixed(strbuf* b, opt_f64 v, int decimals) noexcept {
    if (v.has)
        strbuf_append_fixed(b, v.v, decimals);
    else
        strbuf_append_literal(b, "null");
}

namespace {

void put_psi_line(strbuf* b, const char* kind, const psi_line& l) noexcept {
    strbuf_printf(b, "\"%s_avg10\":", kind);
    strbuf_append_fixed(b, l.avg10, 2);
    strbuf_printf(b, ",\"%s_avg60\":", kind);
    strbuf_append_fixed(b, l.avg60, 2);
    strbuf_printf(b, ",\"%s_avg300\":", kind);
    strbuf_append_fixed(b, l.avg300, 2);
    strbuf_printf(b, ",\"%s_total_us\":", kind);
    strbuf_append_u64(b, l.total_us);
}

void put_psi(strbuf* b, const psi_resource& r) noexcept {
    if (!r.has) {
        strbuf_append_literal(b, "null");
        return;
    }
    strbuf_append_literal(b, "{");
    put_psi_line(b, "some", r.some);
    if (r.has_full) {
        strbuf_append_literal(b, ",");
        put_psi_line(b, "full", r.full);
    }
    strbuf_append_literal(b, "}");
}

}  // namespace

void serialize_cgroup(strbuf* b, const cgroup_info* c) noexcept {
    strbuf_append_literal(b, "{\"version\":");
    put_opt_u64(b, opt_u64{static_cast<uint64_t>(c->version), c->version != 0});
    strbuf_append_literal(b, ",\"path\":");
    if (c->path[0]) {
        strbuf_append_literal(b, "\"");
        strbuf_append_escaped_json(b, c->path);
        strbuf_append_literal(b, "\"");
    } else {
        strbuf_append_literal(b, "null");
    }
    strbuf_append_literal(b, ",\"cpu\":{\"limit_cores\":");
    put_opt_fixed(b, c->limit_cores, 2);
    strbuf_append_literal(b, ",\"cpuset_cpus\":");
    put_opt_u64(b, c->cpuset_cpus);
    strbuf_append_literal(b, ",\"usage_seconds_total\":");
    put_opt_fixed(b, c->usage_sec, 2);
    strbuf_append_literal(b, ",\"usage_percent\":");
    put_opt_fixed(b, c->usage_percent, 2);
    strbuf_append_literal(b, ",\"throttled_periods_total\":");
    put_opt_u64(b, c->throttled_periods);
    strbuf_append_literal(b, ",\"throttled_seconds_total\":");
    put_opt_fixed(b, c->throttled_sec, 2);
    strbuf_append_literal(b, "},\"memory\":{\"max\":");
    put_opt_u64(b, c->mem_max);
    strbuf_append_literal(b, ",\"high\":");
    put_opt_u64(b, c->mem_high);
    strbuf_append_literal(b, ",\"current\":");
    put_opt_u64(b, c->mem_current);
    strbuf_append_literal(b, ",\"peak\":");
    put_opt_u64(b, c->mem_peak);
    strbuf_append_literal(b, ",\"swap_max\":");
    put_opt_u64(b, c->swap_max);
    strbuf_append_literal(b, ",\"swap_current\":");
    put_opt_u64(b, c->swap_current);
    strbuf_append_literal(b, ",\"anon\":");
    put_opt_u64(b, c->anon);
    strbuf_append_literal(b, ",\"file\":");
    put_opt_u64(b, c->file);
    strbuf_append_literal(b, ",\"oom_kills_total\":");
    put_opt_u64(b, c->oom_kills);
    strbuf_append_literal(b, "},\"pids\":{\"current\":");
    put_opt_u64(b, c->pids_current);
    strbuf_append_literal(b, ",\"max\":");
    put_opt_u64(b, c->pids_max);
    strbuf_append_literal(b, "},\"io\":{\"read_bytes_total\":");
    put_opt_u64(b, c->read_bytes);
    strbuf_append_literal(b, ",\"write_bytes_total\":");
    put_opt_u64(b, c->write_bytes);
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    put_opt_u64(b, c->read_bytes_sec);
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    put_opt_u64(b, c->write_bytes_sec);
    strbuf_append_literal(b, "},\"pressure\":");
    if (c->has_pressure) {
        strbuf_append_literal(b, "{\"cpu\":");
        put_psi(b, c->psi_cpu);
        strbuf_append_literal(b, ",\"memory\":");
        put_psi(b, c->psi_memory);
        strbuf_append_literal(b, ",\"io\":");
        put_psi(b, c->psi_io);
        strbuf_append_literal(b, "}");
    } else {
        strbuf_append_literal(b, "null");
    }
    strbuf_append_literal(b, ",\"effective\":{\"cores\":");
    put_opt_fixed(b, c->effective_cores, 2);
    strbuf_append_literal(b, ",\"memory_bytes\":");
    put_opt_u64(b, c->effective_memory);
    strbuf_append_literal(b, "}}");
}

void prime_cgroup() noexcept { collect_cgroup(0, &s_info); }

void release_cgroup() noexcept {
    for (size_t i = 0; i < s_rates_count; ++i) std::free(s_rates[i].key);
    std::free(s_rates);
    s_rates = nullptr;
    s_rates_count = s_rates_cap = 0;
}

}  // namespace tv

extern "C" const char* telvar_cgroup(int32_t pid) noexcept {
    tv::QueryLock lock;
    static tv::query_buffer s_buf{4096};
    strbuf* b = tv::begin_document(&s_buf);
    if (tv::collect_cgroup(pid, &tv::s_info) != 0) return "{}";
    tv::serialize_cgroup(b, &tv::s_info);
    return strbuf_text_or(b, "{}");
}
