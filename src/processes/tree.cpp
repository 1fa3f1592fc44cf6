// The process tree: a forest of parent and child nodes.
//
// Parents and children are found through two indexes built once per call
// (positions grouped by pid and by parent pid), so the cost stays near
// n log n for thousands of processes.
#include <algorithm>
#include <cstring>

#include "collectors/memory.h"
#include "core/frame.h"
#include "processes/process.h"

using namespace tv;

strbuf tv::s_buf_tree;

namespace {

constexpr int kMaxDepth = 64;  // a node this deep is written without children

// One filtered process in CPU order; "position" below means a place in that
// order.
struct tree_node {
    int32_t pid;
    int32_t ppid;
    int32_t visited;
};

// The scratch of one call, used only while s_mutex is held; it grows with the
// machine and is kept until telvar_cleanup.
struct tree_scratch {
    int32_t n;
    heap_table<tree_node> nodes;
    heap_table<int32_t> by_pid;   // positions ordered by (pid, position)
    heap_table<int32_t> by_ppid;  // positions ordered by (ppid, position)
};

tree_scratch s_tree;

// Room for n nodes; false when the heap refused.
bool reserve_scratch(tree_scratch& t, int32_t n) noexcept {
    return t.nodes.reserve(n, TELVAR_MAX_PROCS) && t.by_pid.reserve(n, TELVAR_MAX_PROCS) &&
           t.by_ppid.reserve(n, TELVAR_MAX_PROCS);
}

const telvar_proc_t* record_at(int32_t pos) noexcept { return &s_procs[s_proc_order[pos]]; }

void build_index(tree_scratch& t, int32_t n) noexcept {
    t.n = n;
    tree_node* nodes = t.nodes.data;
    for (int32_t i = 0; i < n; ++i) {
        const telvar_proc_t* p = record_at(i);
        nodes[i] = tree_node{p->pid, p->ppid, 0};
        t.by_pid[i] = t.by_ppid[i] = i;
    }
    std::sort(t.by_pid.data, t.by_pid.data + n, [nodes](int32_t a, int32_t b) {
        return nodes[a].pid != nodes[b].pid ? nodes[a].pid < nodes[b].pid : a < b;
    });
    std::sort(t.by_ppid.data, t.by_ppid.data + n, [nodes](int32_t a, int32_t b) {
        return nodes[a].ppid != nodes[b].ppid ? nodes[a].ppid < nodes[b].ppid : a < b;
    });
}

// The first position holding pid, or -1.
int32_t find_pid(const tree_scratch& t, int32_t pid) noexcept {
    const tree_node* nodes = t.nodes.data;
    const int32_t* begin = t.by_pid.data;
    const int32_t* end = begin + t.n;
    const int32_t* it = std::lower_bound(
        begin, end, pid, [nodes](int32_t pos, int32_t v) { return nodes[pos].pid < v; });
    return it != end && nodes[*it].pid == pid ? *it : -1;
}

bool is_natural_root(const tree_scratch& t, int32_t pos) noexcept {
    int32_t parent = t.nodes[pos].ppid;
    return parent <= 0 || parent == t.nodes[pos].pid || find_pid(t, parent) < 0;
}

// Writes the node of pid at depth with what is still unwritten of its subtree.
void serialize_proc_node(strbuf* b, int32_t pid, tree_scratch& t, int depth) noexcept {
    int32_t pos = find_pid(t, pid);
    if (pos < 0) return;
    tree_node* nodes = t.nodes.data;
    nodes[pos].visited = 1;
    strbuf_append(b, "{");
    serialize_listed_process(b, s_proc_order[pos]);
    strbuf_append(b, ",\"children\":[");
    if (depth < kMaxDepth) {
        const int32_t* begin = t.by_ppid.data;
        const int32_t* end = begin + t.n;
        const int32_t* it = std::lower_bound(
            begin, end, pid, [nodes](int32_t p, int32_t v) { return nodes[p].ppid < v; });
        bool first = true;
        // A child already written further up (a loop of parents) is not written again.
        for (; it != end && nodes[*it].ppid == pid; ++it) {
            int32_t child = *it;
            if (nodes[child].pid == pid || nodes[child].visited) continue;
            if (!first) strbuf_append(b, ",");
            first = false;
            serialize_proc_node(b, nodes[child].pid, t, depth + 1);
        }
    }
    strbuf_append(b, "]}");
}

}  // namespace

void tv::release_tree_scratch() noexcept {
    s_tree.nodes.release();
    s_tree.by_pid.release();
    s_tree.by_ppid.release();
    s_tree.n = 0;
}

extern "C" const char* telvar_process_tree(int32_t limit) noexcept {
    QueryLock lock;
    collect_every_process(&s_procs, &s_procs_count, s_mem.total, rule_clock());

    tree_scratch& t = s_tree;
    int32_t room = proc_order_room();
    if (!reserve_scratch(t, room)) {
        room = std::min({t.nodes.capacity, t.by_pid.capacity, t.by_ppid.capacity, room});
        telvar_set_error("Out of memory: the process tree covers %d processes", room);
    }
    int32_t n = filter_processes(s_proc_order.data, room);
    sort_processes(s_proc_order.data, n, n, cmp_proc_cpu);
    build_index(t, n);

    strbuf* b = &s_buf_tree;
    strbuf_reset(b);
    strbuf_append(b, "[");
    int32_t cap = limit > 0 ? limit : n;
    int32_t roots = 0;
    for (int32_t pos = 0; pos < n && roots < cap; ++pos) {
        if (t.nodes[pos].visited || !is_natural_root(t, pos)) continue;
        if (roots++) strbuf_append(b, ",");
        serialize_proc_node(b, t.nodes[pos].pid, t, 0);
    }
    // Whatever no root reached: below the depth limit, or on a loop of parents.
    for (int32_t pos = 0; pos < n && roots < cap; ++pos) {
        if (t.nodes[pos].visited) continue;
        if (roots++) strbuf_append(b, ",");
        serialize_proc_node(b, t.nodes[pos].pid, t, 0);
    }
    strbuf_append(b, "]");
    return strbuf_text_or(b, "[]");
}
