// Every cgroup on the machine, busiest first: the union of the paths of the
// hierarchies that hold the CPU time, memory, I/O and pids controllers, each
// read from every hierarchy where it exists.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/cgroup.h"
#include "collectors/cgroups.h"
#include "collectors/pressure.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"
#include "telvar.h"

namespace tv {
namespace {

// The controllers a row shows, and the hierarchy whose cgroup.procs counts
// its processes (the first of them that is mounted).
const cg_controller kShown[] = {CG_MEMORY, CG_USAGE, CG_PIDS, CG_IO};

struct cg_row {
    uint32_t off;  // of the path in its arena
    // The walks that met it, one bit per hierarchy walked: under any other
    // hierarchy the cgroup has no directory, so no file of it is opened there.
    uint8_t in;
    cg_counters now;
    opt_f64 cpu_percent;
    opt_u64 memory, memory_max, pids, procs, read_sec, write_sec;
};

// Rows and their paths, sorted by path; each grows only when the machine
// holds more cgroups.
struct row_table {
    heap_table<cg_row, hooked_heap> rows;
    text_arena text;
    int64_t when_ns = 0;  // of the walk; 0: none
};
// The walk just made, and the rate window's latest walk and its base. A walk
// that becomes the latest moves there at the start of the next one, so the
// tables only change places.
row_table s_now, s_latest, s_base;
bool s_now_kept;  // s_now is to become the latest walk
heap_table<uint32_t, hooked_heap> s_order;
cg_mounts s_list_mounts;
const cg_mount* s_shown[CG_COUNT];
bool s_out_of_memory;
bool s_mountinfo_read;
// Each shown controller's bit of cg_row::in (its hierarchy's walk); 0: not walked.
uint8_t s_walk_bit[CG_COUNT];
char s_parent[kCgPathMax];
char s_child[kCgPathMax];
cg_place s_place;

const char* path_of(const row_table& t, const cg_row& r) noexcept { return t.text.at(r.off); }

// A row for parent + "/" + name (the parent itself without a name), met by
// the walk of bit `in`.
bool add_row(row_table* t, const char* parent, const char* name, uint8_t in) noexcept {
    const char* path = parent;
    if (name) {
        bool root = parent[0] == '/' && parent[1] == '\0';
        int n = std::snprintf(s_child, sizeof s_child, "%s/%s", root ? "" : parent, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof s_child) return true;  // no file of it opens
        path = s_child;
    }
    uint32_t off = t->text.add(path, std::strlen(path));
    cg_row* r = off == UINT32_MAX ? nullptr : t->rows.push();
    if (!r) {
        s_out_of_memory = true;
        return false;
    }
    r->off = off;
    r->in = in;
    return true;
}

// Adds every cgroup of one hierarchy, breadth first, so that a deep tree
// needs no deeper stack.
void walk_hierarchy(const cg_mount& m, uint8_t in) noexcept {
    uint32_t first = s_now.rows.count;
    if (!add_row(&s_now, m.root, nullptr, in)) return;
    for (uint32_t i = first; i < s_now.rows.count; ++i) {
        io::copy_text(s_parent, sizeof s_parent, path_of(s_now, s_now.rows.data[i]));
        if (!place_under(m, s_parent, &s_place)) continue;
        io::DirReader dir(s_place.dir);
        while (const char* name = dir.next()) {
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (dir.last_is_directory() && !add_row(&s_now, s_parent, name, in)) return;
        }
    }
}

bool same_mount(const cg_mount* a, const cg_mount* b) noexcept {
    return std::strcmp(a->dir, b->dir) == 0 && std::strcmp(a->root, b->root) == 0;
}

// Sorted by path with repeats (a path found in several hierarchies) merged.
void sort_unique(row_table* t) noexcept {
    const text_arena& text = t->text;
    cg_row* rows = t->rows.data;
    std::sort(rows, rows + t->rows.count, [&text](const cg_row& a, const cg_row& b) {
        return std::strcmp(text.at(a.off), text.at(b.off)) < 0;
    });
    uint32_t kept = 0;
    for (uint32_t i = 0; i < t->rows.count; ++i)
        if (kept == 0 || std::strcmp(text.at(rows[kept - 1].off), text.at(rows[i].off)) != 0)
            rows[kept++] = rows[i];
        else
            rows[kept - 1].in |= rows[i].in;
    t->rows.count = kept;
}

cg_place s_places[CG_COUNT];

void place_row(const char* path, uint8_t in) noexcept {
    for (cg_controller c : kShown) {
        s_places[c].version = 0;
        const cg_mount* m = s_shown[c];
        if (m && (in & s_walk_bit[c]) && place_under(*m, path, &s_places[c]))
            s_places[c].version = m == &s_list_mounts.v2 ? 2 : 1;
    }
}

// The figures of a row that are no counter of the rate window.
void read_row_figures(cg_row* r) noexcept {
    r->memory = read_memory_current(s_places[CG_MEMORY]);
    r->memory_max = read_memory_max(s_places[CG_MEMORY]);
    r->pids = read_pids_current(s_places[CG_PIDS]);
}

// whole false reads the counters only (the rate window keeps them all, and
// the busiest are found by them), for the exposition, which reads the other
// figures for the rows it shows, and never the processes sitting in one: v1
// sorts a cgroup.procs list at each read, the root's holding every process.
void read_row(cg_row* r, const char* path, bool whole) noexcept {
    place_row(path, r->in);
    read_cg_counters(s_places[CG_USAGE], s_places[CG_IO], &r->now);
    r->memory = r->memory_max = r->pids = r->procs = opt_u64{0, false};
    if (!whole) return;
    read_row_figures(r);
    for (cg_controller c : kShown)
        if (s_shown[c]) {
            if (s_places[c].version) r->procs = count_procs(s_places[c].dir);
            break;
        }
}

// Rates against the walk measured from, both sorted by path.
void apply_rates(const row_table& from, double elapsed) noexcept {
    uint32_t j = 0;
    for (uint32_t i = 0; i < s_now.rows.count; ++i) {
        cg_row& r = s_now.rows.data[i];
        const char* path = path_of(s_now, r);
        int c = 1;
        while (j < from.rows.count &&
               (c = std::strcmp(path_of(from, from.rows.data[j]), path)) < 0)
            ++j;
        cg_counters prev{};
        if (j < from.rows.count && c == 0) prev = from.rows.data[j].now;
        r.cpu_percent = cpu_share_of(r.now.usage_ns, prev.usage_ns, elapsed);
        r.read_sec = rate_of(r.now.read_bytes, prev.read_bytes, elapsed);
        r.write_sec = rate_of(r.now.write_bytes, prev.write_bytes, elapsed);
    }
}

// The walk the new one measures from by the rate window rule (null: none),
// and whether the new one becomes the latest.
const row_table* window_base(const reading_clock& clock, double* seconds) noexcept {
    auto since = [&](int64_t then) {
        double s = static_cast<double>(clock.now_ns - then) / 1e9;
        return s > 0.001 ? s : 0.001;
    };
    s_now_kept = true;
    if (clock.priming) s_base.when_ns = 0;
    if (clock.priming || s_latest.when_ns == 0) return nullptr;
    if (clock.now_ns - s_latest.when_ns >= kRateWindowNs) {
        *seconds = since(s_latest.when_ns);
        return &s_latest;
    }
    s_now_kept = false;
    const row_table* from = s_base.when_ns != 0 ? &s_base : &s_latest;
    *seconds = since(from->when_ns);
    return from;
}

// One walk of every hierarchy into s_now, with the rates over the rate window.
bool collect_cgroups(const reading_clock& clock, bool whole) noexcept {
    s_out_of_memory = false;
    if (s_now_kept) {
        std::swap(s_base, s_latest);  // the old base becomes scratch
        std::swap(s_latest, s_now);
    }
    s_now_kept = false;
    s_now.rows.clear();
    s_now.text.clear();
    s_now.when_ns = clock.now_ns;
    s_mountinfo_read = read_cgroup_mounts(&s_list_mounts);
    for (cg_controller c : kShown) {
        const cg_mount& v1 = s_list_mounts.v1[c];
        s_shown[c] = v1.found ? &v1 : s_list_mounts.v2.found ? &s_list_mounts.v2 : nullptr;
    }
    for (size_t i = 0; i < sizeof kShown / sizeof kShown[0]; ++i) {
        const cg_mount* m = s_shown[kShown[i]];
        s_walk_bit[kShown[i]] = 0;
        if (!m) continue;
        for (size_t k = 0; k < i && !s_walk_bit[kShown[i]]; ++k)
            if (s_shown[kShown[k]] && same_mount(s_shown[kShown[k]], m))
                s_walk_bit[kShown[i]] = s_walk_bit[kShown[k]];
        if (s_walk_bit[kShown[i]]) continue;
        s_walk_bit[kShown[i]] = static_cast<uint8_t>(1u << i);
        walk_hierarchy(*m, s_walk_bit[kShown[i]]);
    }
    sort_unique(&s_now);
    for (uint32_t i = 0; i < s_now.rows.count; ++i) {
        cg_row& r = s_now.rows.data[i];
        read_row(&r, path_of(s_now, r), whole);
    }
    double seconds = 1.0;
    const row_table* from = window_base(clock, &seconds);
    static const row_table kNone{};
    apply_rates(from ? *from : kNone, seconds);
    if (!s_order.reserve(s_now.rows.count)) s_out_of_memory = true;
    if (s_out_of_memory) {
        s_now.rows.clear();
        s_now_kept = false;  // a partial walk is nothing to measure from
    }
    return !s_out_of_memory;
}

double key_of(const cg_row& r, int32_t sort) noexcept {
    switch (sort) {
        case 1: return r.memory.has ? static_cast<double>(r.memory.v) : -1.0;
        case 2:
            return r.read_sec.has ? static_cast<double>(r.read_sec.v) +
                                        static_cast<double>(r.write_sec.v)
                                  : -1.0;
        default: return r.cpu_percent.has ? r.cpu_percent.v : -1.0;
    }
}

// Busiest first (a missing figure last), equal ones by path; sort 3 by path.
void order_rows(int32_t sort) noexcept {
    for (uint32_t i = 0; i < s_now.rows.count; ++i) s_order[i] = i;
    std::sort(s_order.data, s_order.data + s_now.rows.count, [sort](uint32_t a, uint32_t b) {
        const cg_row& ra = s_now.rows.data[a];
        const cg_row& rb = s_now.rows.data[b];
        if (sort != 3) {
            double ka = key_of(ra, sort), kb = key_of(rb, sort);
            if (ka != kb) return ka > kb;
        }
        return a < b;  // rows are in path order
    });
}

void serialize_row(strbuf* b, const cg_row& r) noexcept {
    strbuf_append_literal(b, "{\"path\":\"");
    strbuf_append_escaped_json(b, path_of(s_now, r));
    strbuf_append_literal(b, "\",\"cpu_percent\":");
    json_fixed_or_null(b, r.cpu_percent.has, r.cpu_percent.v, 2);
    strbuf_append_literal(b, ",\"memory_current\":");
    json_u64_or_null(b, r.memory.has, r.memory.v);
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    json_u64_or_null(b, r.read_sec.has, r.read_sec.v);
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    json_u64_or_null(b, r.write_sec.has, r.write_sec.v);
    strbuf_append_literal(b, ",\"pids_current\":");
    json_u64_or_null(b, r.pids.has, r.pids.v);
    strbuf_append_literal(b, ",\"processes\":");
    json_u64_or_null(b, r.procs.has, r.procs.v);
    strbuf_append_literal(b, ",\"memory_max\":");
    json_u64_or_null(b, r.memory_max.has, r.memory_max.v);
    strbuf_append_literal(b, "}");
}

void free_table(row_table* t) noexcept {
    t->rows.release();
    t->text.release();
    t->when_ns = 0;
}

// ---- the busiest cgroups as metric families ----

// Set from any thread, read under the query lock: a setting, kept at cleanup.
std::atomic<int32_t> s_metrics_limit{kMetricsCgroupsDefault};

// The figures a scrape adds to a row of the walk, for the rows it shows.
struct cg_extra {
    opt_f64 throttled_sec;
    pressure_reading pressure[3];  // cpu, memory, io: the cgroup's own (v2)
};
heap_table<cg_extra, hooked_heap> s_extras;
cg_place s_cpu_place, s_v2_place;
char s_stat_file[kCgPathMax + 64];
cgroup_names s_names;

bool file_in(const char* dir, const char* name) noexcept {
    int n = std::snprintf(s_stat_file, sizeof s_stat_file, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < sizeof s_stat_file;
}

// Seconds the CPU limit held the cgroup back: throttled_usec of v2's
// cpu.stat, throttled_time (nanoseconds) of v1's.
opt_f64 read_throttled(const cg_place& cpu) noexcept {
    opt_f64 out{0.0, false};
    if (!cpu.version || !file_in(cpu.dir, "cpu.stat")) return out;
    io::LineReader r = shared_lines(s_stat_file);
    if (!r.ok()) return out;
    const char* keys[] = {cpu.version == 2 ? "throttled_usec" : "throttled_time"};
    opt_u64 v{0, false};
    char line[256];
    while (r.next(line, sizeof line)) apply_key_line(line, keys, &v, 1);
    if (v.has) out = opt_f64{static_cast<double>(v.v) / (cpu.version == 2 ? 1e6 : 1e9), true};
    return out;
}

// The CPU controller's hierarchy: its own v1 one, else the unified one.
const cg_mount* cpu_mount() noexcept {
    if (s_list_mounts.v1[CG_CPU].found) return &s_list_mounts.v1[CG_CPU];
    return s_list_mounts.v2.found ? &s_list_mounts.v2 : nullptr;
}

// Pressure is a cgroup's own only on the unified hierarchy holding it; a v1
// path under the unified root would give the machine's figures.
void read_extra(const char* path, cg_extra* x) noexcept {
    *x = cg_extra{};
    const cg_mount* cpu = cpu_mount();
    s_cpu_place.version = 0;
    if (cpu && place_under(*cpu, path, &s_cpu_place))
        s_cpu_place.version = cpu == &s_list_mounts.v2 ? 2 : 1;
    x->throttled_sec = read_throttled(s_cpu_place);
    bool unified = s_list_mounts.v2.found && !s_list_mounts.v1[CG_CPU].found &&
                   !s_list_mounts.v1[CG_MEMORY].found;
    if (!unified || !place_under(s_list_mounts.v2, path, &s_v2_place)) return;
    static const char* const kFiles[] = {"cpu.pressure", "memory.pressure", "io.pressure"};
    for (int i = 0; i < 3; ++i)
        if (file_in(s_v2_place.dir, kFiles[i])) read_pressure(s_stat_file, &x->pressure[i]);
}

bool is_hex_id(const char* s, size_t n) noexcept {
    if (n != 64) return false;
    for (size_t i = 0; i < n; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

bool ends_with(const char* s, size_t n, const char* tail) noexcept {
    size_t t = std::strlen(tail);
    return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

// A container's id from one path component: the bare id (cgroupfs drivers:
// /docker/ID, /kubepods/.../ID) or RUNTIME-ID with or without ".scope"
// (systemd drivers). podman's libpod-conmon-ID is its monitor, not the
// container, and is left alone.
bool container_of(const char* s, size_t n, char* id) noexcept {
    static const char* const kPrefixes[] = {"docker-", "libpod-", "cri-containerd-", "crio-"};
    if (ends_with(s, n, ".scope")) n -= 6;
    for (const char* prefix : kPrefixes) {
        size_t p = std::strlen(prefix);
        if (n > p && std::memcmp(s, prefix, p) == 0) {
            s += p;
            n -= p;
            break;
        }
    }
    if (!is_hex_id(s, n)) return false;
    std::memcpy(id, s, n);
    id[n] = '\0';
    return true;
}

// One figure of a row, false when the row has none.
using cg_figure = bool (*)(const cg_row& r, const cg_extra& x, double* v);

bool figure(opt_u64 o, double* v) noexcept {
    *v = static_cast<double>(o.v);
    return o.has;
}

bool stall(const pressure_reading& p, bool full, double* v) noexcept {
    const pressure_line& l = full ? p.full : p.some;
    *v = static_cast<double>(l.total_us) / 1e6;
    return p.have && l.have;
}

// The per-cgroup families, each over the same rows in the same order.
struct cg_family {
    const char* name;
    expo_type type;
    const char* unit;
    const char* help;
    cg_figure value;
};

const cg_family kCgFamilies[] = {
    {"telvar_cgroups_cpu_usage_seconds", expo_type::counter, "seconds",
     "CPU seconds the cgroup and those below it used.",
     [](const cg_row& r, const cg_extra&, double* v) {
         *v = static_cast<double>(r.now.usage_ns.v) / 1e9;
         return r.now.usage_ns.has;
     }},
    {"telvar_cgroups_cpu_throttled_seconds", expo_type::counter, "seconds",
     "Seconds the cgroup was held back by its CPU limit.",
     [](const cg_row&, const cg_extra& x, double* v) {
         *v = x.throttled_sec.v;
         return x.throttled_sec.has;
     }},
    {"telvar_cgroups_memory_current_bytes", expo_type::gauge, "bytes",
     "Memory the cgroup and those below it use.",
     [](const cg_row& r, const cg_extra&, double* v) { return figure(r.memory, v); }},
    {"telvar_cgroups_memory_max_bytes", expo_type::gauge, "bytes",
     "The cgroup's own memory limit, where it has one.",
     [](const cg_row& r, const cg_extra&, double* v) { return figure(r.memory_max, v); }},
    {"telvar_cgroups_io_read_bytes", expo_type::counter, "bytes", "Bytes the cgroup read.",
     [](const cg_row& r, const cg_extra&, double* v) { return figure(r.now.read_bytes, v); }},
    {"telvar_cgroups_io_written_bytes", expo_type::counter, "bytes", "Bytes the cgroup wrote.",
     [](const cg_row& r, const cg_extra&, double* v) { return figure(r.now.write_bytes, v); }},
    {"telvar_cgroups_pids_current", expo_type::gauge, nullptr, "Tasks in the cgroup.",
     [](const cg_row& r, const cg_extra&, double* v) { return figure(r.pids, v); }},
    {"telvar_cgroups_pressure_cpu_waiting_seconds", expo_type::counter, "seconds",
     "Seconds some tasks of the cgroup waited for a CPU.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[0], false, v); }},
    {"telvar_cgroups_pressure_cpu_stalled_seconds", expo_type::counter, "seconds",
     "Seconds all tasks of the cgroup stalled for a CPU.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[0], true, v); }},
    {"telvar_cgroups_pressure_memory_waiting_seconds", expo_type::counter, "seconds",
     "Seconds some tasks of the cgroup waited for memory.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[1], false, v); }},
    {"telvar_cgroups_pressure_memory_stalled_seconds", expo_type::counter, "seconds",
     "Seconds all tasks of the cgroup stalled on memory.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[1], true, v); }},
    {"telvar_cgroups_pressure_io_waiting_seconds", expo_type::counter, "seconds",
     "Seconds some tasks of the cgroup waited for I/O.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[2], false, v); }},
    {"telvar_cgroups_pressure_io_stalled_seconds", expo_type::counter, "seconds",
     "Seconds all tasks of the cgroup stalled on I/O.",
     [](const cg_row&, const cg_extra& x, double* v) { return stall(x.pressure[2], true, v); }},
};

void cgroup_sample(Exposition& e, const char* path, double v) noexcept {
    name_cgroup(path, &s_names);
    expo_label l[3] = {{"cgroup", path}};
    int n = 1;
    if (s_names.container_id[0]) l[n++] = {"container_id", s_names.container_id};
    if (s_names.unit[0]) l[n++] = {"unit", s_names.unit};
    e.sample(l, n, v);
}

}  // namespace

void name_cgroup(const char* path, cgroup_names* out) noexcept {
    out->container_id[0] = '\0';
    out->unit[0] = '\0';
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n == 0) break;
        container_of(start, n, out->container_id);
        if ((ends_with(start, n, ".service") || ends_with(start, n, ".scope")) &&
            n < sizeof out->unit) {
            std::memcpy(out->unit, start, n);
            out->unit[n] = '\0';
        }
    }
}

void write_cgroups_metrics(Exposition& e) noexcept {
    int32_t limit = s_metrics_limit.load(std::memory_order_relaxed);
    if (limit == 0 || !collect_cgroups(rule_clock(), false)) return;
    order_rows(0);
    uint32_t n = s_now.rows.count;
    if (static_cast<uint32_t>(limit) < n) n = static_cast<uint32_t>(limit);
    s_extras.clear();
    for (uint32_t i = 0; i < n; ++i) {
        cg_extra* x = s_extras.push();
        if (!x) return;  // a partial list would look like cgroups gone
        cg_row& r = s_now.rows.data[s_order[i]];
        place_row(path_of(s_now, r), r.in);
        read_row_figures(&r);
        read_extra(path_of(s_now, r), x);
    }
    e.family("telvar_cgroups", expo_type::gauge, nullptr,
             "Cgroups on the machine; the telvar_cgroups_ families show the busiest of them.");
    e.sample(uint64_t{s_now.rows.count});
    for (const cg_family& family : kCgFamilies) {
        e.family(family.name, family.type, family.unit, family.help);
        for (uint32_t i = 0; i < n; ++i) {
            const cg_row& r = s_now.rows.data[s_order[i]];
            double v;
            if (family.value(r, s_extras.data[i], &v)) cgroup_sample(e, path_of(s_now, r), v);
        }
    }
}

void prime_cgroups() noexcept { collect_cgroups(priming_clock(), true); }

void release_cgroups() noexcept {
    free_table(&s_now);
    free_table(&s_latest);
    free_table(&s_base);
    s_now_kept = false;
    s_order.release();
    s_extras.release();
}

}  // namespace tv

extern "C" const char* telvar_cgroups(int32_t limit, int32_t sort) noexcept {
    tv::QueryLock lock;
    static tv::query_buffer s_buf{4096};
    strbuf* b = tv::begin_document(&s_buf);
    if (!tv::collect_cgroups(tv::rule_clock(), true)) {
        telvar_set_error("Out of memory listing the cgroups");
        return "[]";
    }
    if (!tv::s_mountinfo_read) telvar_set_error("Failed to open /proc/self/mountinfo");
    tv::order_rows(sort);
    size_t n = tv::s_now.rows.count;
    if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
    strbuf_append_literal(b, "[");
    for (size_t i = 0; i < n; ++i) {
        if (i) strbuf_append_literal(b, ",");
        tv::serialize_row(b, tv::s_now.rows.data[tv::s_order[i]]);
    }
    strbuf_append_literal(b, "]");
    return strbuf_text_or(b, "[]");
}

extern "C" int32_t telvar_set_metrics_cgroups(int32_t limit) noexcept {
    if (limit < 0) {
        telvar_set_error("Invalid cgroup count: %d", limit);
        return -1;
    }
    tv::s_metrics_limit.store(limit, std::memory_order_relaxed);
    return 0;
}
