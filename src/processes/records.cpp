// The members of a process record as JSON, and the orderings of records that
// the list, the tree and the snapshot sort by.
#include <strings.h>

#include <cstring>

#include "processes/process.h"

// Numbers are written without printf: this runs for every process of every list.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* p) noexcept {
    strbuf_append_literal(b, "\"pid\":");
    strbuf_append_i64(b, p->pid);
    strbuf_append_literal(b, ",\"name\":\"");
    strbuf_append_escaped_json(b, p->name);
    strbuf_append_literal(b, "\",\"cpu_percent\":");
    strbuf_append_fixed(b, p->cpu_percent, 2);
    strbuf_append_literal(b, ",\"memory_bytes\":");
    strbuf_append_u64(b, p->memory_bytes);
    strbuf_append_literal(b, ",\"memory_percent\":");
    strbuf_append_fixed(b, p->memory_percent, 2);
    strbuf_append_literal(b, ",\"status\":\"");
    strbuf_append_escaped_json(b, p->status);
    strbuf_append_literal(b, "\",\"command\":\"");
    strbuf_append_escaped_json(b, p->command);
    strbuf_append_literal(b, "\",\"ppid\":");
    strbuf_append_i64(b, p->ppid);
    strbuf_append_literal(b, ",\"user\":\"");
    strbuf_append_escaped_json(b, p->user);
    strbuf_append_literal(b, "\",\"threads\":");
    strbuf_append_i64(b, p->threads);
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    strbuf_append_u64(b, p->read_bytes_sec);
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    strbuf_append_u64(b, p->write_bytes_sec);
}

int cmp_proc_cpu(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const telvar_proc_t*>(a);
    const auto* y = static_cast<const telvar_proc_t*>(b);
    if (x->cpu_percent > y->cpu_percent) return -1;
    if (x->cpu_percent < y->cpu_percent) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

int cmp_proc_mem(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const telvar_proc_t*>(a);
    const auto* y = static_cast<const telvar_proc_t*>(b);
    if (x->memory_bytes > y->memory_bytes) return -1;
    if (x->memory_bytes < y->memory_bytes) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

int cmp_proc_pid(const void* a, const void* b) noexcept {
    return static_cast<const telvar_proc_t*>(a)->pid - static_cast<const telvar_proc_t*>(b)->pid;
}

int cmp_proc_name(const void* a, const void* b) noexcept {
    return strcasecmp(static_cast<const telvar_proc_t*>(a)->name,
                      static_cast<const telvar_proc_t*>(b)->name);
}
