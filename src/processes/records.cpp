// The members of a process record as JSON, and the orderings of records that
// the list, the tree and the snapshot sort by. Both kinds of record, the
// host's telvar_proc_t and the library's proc_record, go through the same
// templates, so their texts and orders cannot drift apart.
#include <strings.h>

#include <cstring>

#include "processes/process.h"

namespace {

// Numbers are written without printf: this runs for every process of every list.
template <class R>
void write_members(strbuf* b, const R* p, const char* command) noexcept {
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
    strbuf_append_escaped_json(b, command);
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

template <class R>
int by_cpu(const R* x, const R* y) noexcept {
    if (x->cpu_percent > y->cpu_percent) return -1;
    if (x->cpu_percent < y->cpu_percent) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

template <class R>
int by_mem(const R* x, const R* y) noexcept {
    if (x->memory_bytes > y->memory_bytes) return -1;
    if (x->memory_bytes < y->memory_bytes) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

template <class R>
int by_pid(const R* x, const R* y) noexcept {
    return x->pid - y->pid;
}

template <class R>
int by_name(const R* x, const R* y) noexcept {
    return strcasecmp(x->name, y->name);
}

const telvar_proc_t* host_record(const void* p) noexcept {
    return static_cast<const telvar_proc_t*>(p);
}

}  // namespace

void serialize_proc_fields(strbuf* b, const telvar_proc_t* p) noexcept {
    write_members(b, p, p->command);
}

void serialize_proc_fields(strbuf* b, const tv::proc_record* p) noexcept {
    write_members(b, p, tv::record_command(*p));
}

int cmp_proc_cpu(const void* a, const void* b) noexcept {
    return by_cpu(host_record(a), host_record(b));
}
int cmp_proc_mem(const void* a, const void* b) noexcept {
    return by_mem(host_record(a), host_record(b));
}
int cmp_proc_pid(const void* a, const void* b) noexcept {
    return by_pid(host_record(a), host_record(b));
}
int cmp_proc_name(const void* a, const void* b) noexcept {
    return by_name(host_record(a), host_record(b));
}

using tv::proc_record;

int cmp_proc_cpu(const proc_record* a, const proc_record* b) noexcept { return by_cpu(a, b); }
int cmp_proc_mem(const proc_record* a, const proc_record* b) noexcept { return by_mem(a, b); }
int cmp_proc_pid(const proc_record* a, const proc_record* b) noexcept { return by_pid(a, b); }
int cmp_proc_name(const proc_record* a, const proc_record* b) noexcept { return by_name(a, b); }
