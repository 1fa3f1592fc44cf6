// Every cgroup on the machine, busiest first: the union of the paths of the
// hierarchies that hold the CPU time, memory, I/O and pids controllers, each
// read from every hierarchy where it exists.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/cgroup.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "telvar.h"

namespace tv {
namespace {

// The controllers a row shows, and the hierarchy whose cgroup.procs counts
// its processes (the first of them that is mounted).
const cg_controller kShown[] = {CG_MEMORY, CG_USAGE, CG_PIDS, CG_IO};

struct cg_row {
    uint32_t off;  // of the path in its arena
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
char s_parent[kCgPathMax];
char s_child[kCgPathMax];
cg_place s_place;

const char* path_of(const row_table& t, const cg_row& r) noexcept { return t.text.at(r.off); }

// A row for parent + "/" + name (the parent itself without a name).
bool add_row(row_table* t, const char* parent, const char* name) noexcept {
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
    return true;
}

// Adds every cgroup of one hierarchy, breadth first, so that a deep tree
// needs no deeper stack.
void walk_hierarchy(const cg_mount& m) noexcept {
    uint32_t first = s_now.rows.count;
    if (!add_row(&s_now, m.root, nullptr)) return;
    for (uint32_t i = first; i < s_now.rows.count; ++i) {
        io::copy_text(s_parent, sizeof s_parent, path_of(s_now, s_now.rows.data[i]));
        if (!place_under(m, s_parent, &s_place)) continue;
        io::DirReader dir(s_place.dir);
        while (const char* name = dir.next()) {
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (dir.last_is_directory() && !add_row(&s_now, s_parent, name)) return;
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
    t->rows.count = kept;
}

cg_place s_places[CG_COUNT];

void place_row(const char* path) noexcept {
    for (cg_controller c : kShown) {
        s_places[c].version = 0;
        const cg_mount* m = s_shown[c];
        if (m && place_under(*m, path, &s_places[c])) s_places[c].version = m == &s_list_mounts.v2 ? 2 : 1;
    }
}

void read_row(cg_row* r, const char* path) noexcept {
    place_row(path);
    read_cg_counters(s_places[CG_USAGE], s_places[CG_IO], &r->now);
    r->memory = read_memory_current(s_places[CG_MEMORY]);
    r->memory_max = read_memory_max(s_places[CG_MEMORY]);
    r->pids = read_pids_current(s_places[CG_PIDS]);
    r->procs = opt_u64{0, false};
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
bool collect_cgroups(const reading_clock& clock) noexcept {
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
        bool walked = false;
        for (size_t k = 0; k < i && m && !walked; ++k)
            walked = s_shown[kShown[k]] && same_mount(s_shown[kShown[k]], m);
        if (m && !walked) walk_hierarchy(*m);
    }
    sort_unique(&s_now);
    for (uint32_t i = 0; i < s_now.rows.count; ++i) {
        cg_row& r = s_now.rows.data[i];
        read_row(&r, path_of(s_now, r));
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

}  // namespace

void prime_cgroups() noexcept { collect_cgroups(priming_clock()); }

void release_cgroups() noexcept {
    free_table(&s_now);
    free_table(&s_latest);
    free_table(&s_base);
    s_now_kept = false;
    s_order.release();
}

}  // namespace tv

extern "C" const char* telvar_cgroups(int32_t limit, int32_t sort) noexcept {
    tv::QueryLock lock;
    static tv::query_buffer s_buf{4096};
    strbuf* b = tv::begin_document(&s_buf);
    if (!tv::collect_cgroups(tv::rule_clock())) {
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
