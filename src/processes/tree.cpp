// The process tree: a forest of parent and child nodes.
//
// Parents and children are found through two indexes built once per call
// (positions grouped by pid and by parent pid), so the cost stays near
// n log n for thousands of processes.
#include <algorithm>
#include <cstring>

#include "core/library.h"
#include "processes/process.h"

using namespace tv;

namespace {

constexpr int kMaxDepth = 64;  // a node this deep is written without children

// The filtered processes in CPU order; "position" below means a place in
// that order. Used only while s_mutex is held.
struct tree_scratch {
    int n;
    int32_t pid[TELVAR_MAX_PROCS];
    int32_t ppid[TELVAR_MAX_PROCS];
    int32_t visited[TELVAR_MAX_PROCS];
    uint16_t by_pid[TELVAR_MAX_PROCS];   // positions ordered by (pid, position)
    uint16_t by_ppid[TELVAR_MAX_PROCS];  // positions ordered by (ppid, position)
};

tree_scratch s_tree;

const telvar_proc_t* record_at(int pos) noexcept { return &s_procs[s_proc_order[pos]]; }

void build_index(tree_scratch& t, int n) noexcept {
    t.n = n;
    for (int i = 0; i < n; ++i) {
        const telvar_proc_t* p = record_at(i);
        t.pid[i] = p->pid;
        t.ppid[i] = p->ppid;
        t.visited[i] = 0;
        t.by_pid[i] = t.by_ppid[i] = static_cast<uint16_t>(i);
    }
    std::sort(t.by_pid, t.by_pid + n, [&t](uint16_t a, uint16_t b) {
        return t.pid[a] != t.pid[b] ? t.pid[a] < t.pid[b] : a < b;
    });
    std::sort(t.by_ppid, t.by_ppid + n, [&t](uint16_t a, uint16_t b) {
        return t.ppid[a] != t.ppid[b] ? t.ppid[a] < t.ppid[b] : a < b;
    });
}

// The first position holding pid, or -1.
int find_pid(const tree_scratch& t, int32_t pid) noexcept {
    const uint16_t* end = t.by_pid + t.n;
    const uint16_t* it = std::lower_bound(t.by_pid, end, pid,
                                          [&t](uint16_t pos, int32_t v) { return t.pid[pos] < v; });
    return it != end && t.pid[*it] == pid ? *it : -1;
}

bool is_natural_root(const tree_scratch& t, int pos) noexcept {
    int32_t parent = t.ppid[pos];
    return parent <= 0 || parent == t.pid[pos] || find_pid(t, parent) < 0;
}

// Writes the node of pid at depth with what is still unwritten of its subtree.
void serialize_proc_node(strbuf* b, int32_t pid, tree_scratch& t, int depth) noexcept {
    int pos = find_pid(t, pid);
    if (pos < 0) return;
    t.visited[pos] = 1;
    strbuf_append(b, "{");
    serialize_proc_fields(b, record_at(pos));
    strbuf_append(b, ",\"children\":[");
    if (depth < kMaxDepth) {
        const uint16_t* begin = t.by_ppid;
        const uint16_t* end = begin + t.n;
        const uint16_t* it = std::lower_bound(
            begin, end, pid, [&t](uint16_t p, int32_t v) { return t.ppid[p] < v; });
        bool first = true;
        // A child already written further up (a loop of parents) is not written again.
        for (; it != end && t.ppid[*it] == pid; ++it) {
            int child = *it;
            if (t.pid[child] == pid || t.visited[child]) continue;
            if (!first) strbuf_append(b, ",");
            first = false;
            serialize_proc_node(b, t.pid[child], t, depth + 1);
        }
    }
    strbuf_append(b, "]}");
}

}  // namespace

extern "C" const char* telvar_process_tree(int32_t limit) noexcept {
    QueryLock lock;
    double elapsed = get_elapsed_sec(&s_clock_procs);
    telvar_collect_processes(s_procs, &s_procs_count, TELVAR_MAX_PROCS, s_mem.total, elapsed);

    int n = filter_processes(s_proc_order);
    sort_processes(s_proc_order, n, n, cmp_proc_cpu);
    tree_scratch& t = s_tree;
    build_index(t, n);

    strbuf* b = &s_buf_tree;
    strbuf_reset(b);
    strbuf_append(b, "[");
    int cap = limit > 0 ? limit : n;
    int roots = 0;
    for (int pos = 0; pos < n && roots < cap; ++pos) {
        if (t.visited[pos] || !is_natural_root(t, pos)) continue;
        if (roots++) strbuf_append(b, ",");
        serialize_proc_node(b, t.pid[pos], t, 0);
    }
    // Whatever no root reached: below the depth limit, or on a loop of parents.
    for (int pos = 0; pos < n && roots < cap; ++pos) {
        if (t.visited[pos]) continue;
        if (roots++) strbuf_append(b, ",");
        serialize_proc_node(b, t.pid[pos], t, 0);
    }
    strbuf_append(b, "]");
    return strbuf_text_or(b, "[]");
}
