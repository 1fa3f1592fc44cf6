// The process walk: one reading of every process under /proc.
#include <cstdio>
#include <cstring>

#include "processes/process.h"

void serialize_proc_fields(strbuf* b, const telvar_proc_t* p) noexcept {
    strbuf_printf(b, "\"pid\":%d,\"name\":\"", p->pid);
    strbuf_append_escaped_json(b, p->name);
    strbuf_printf(b, "\",\"cpu_percent\":%.2f,\"memory_bytes\":%llu,\"memory_percent\":%.2f,\"status\":\"",
                  p->cpu_percent, (unsigned long long)p->memory_bytes, p->memory_percent);
    strbuf_append_escaped_json(b, p->status);
    strbuf_append(b, "\",\"command\":\"");
    strbuf_append_escaped_json(b, p->command);
    strbuf_printf(b, "\",\"ppid\":%d,\"user\":\"", p->ppid);
    strbuf_append_escaped_json(b, p->user);
    strbuf_printf(b, "\",\"threads\":%d,\"read_bytes_sec\":%llu,\"write_bytes_sec\":%llu",
                  p->threads, (unsigned long long)p->read_bytes_sec,
                  (unsigned long long)p->write_bytes_sec);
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

extern "C" int32_t telvar_collect_processes(telvar_proc_t* records, int32_t* out_count,
                                            int32_t capacity, uint64_t total_mem_bytes,
                                            double elapsed) noexcept {
    (void)total_mem_bytes;
    (void)elapsed;
    if (!records || !out_count || capacity <= 0) return -1;
    *out_count = 0;
    return 0;  // collection not written yet
}
