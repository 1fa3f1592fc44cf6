// The single-area JSON queries: each collects its area into the library's
// record and writes it into its own buffer under the library mutex.
#include "api/library.h"
#include "collectors/battery.h"
#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/system.h"

using namespace tv;

namespace tv {
// Setup gives each buffer its first capacity from the registry's table (1024 or 4096 bytes), and
// cleanup frees it. With a buffer per query, one query's text is not overwritten by another's.
strbuf s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_gpu, s_buf_sys, s_buf_bat;
}  // namespace tv

extern "C" {

const char* telvar_cpu(void) noexcept {
    QueryLock lock;
    // The record is the one the snapshot also fills, so the lock must cover both collecting and
    // serializing.
    collect_cpu(&s_cpu, rule_clock());
    strbuf_reset(&s_buf_cpu);
    serialize_cpu(&s_buf_cpu, &s_cpu);
    return strbuf_text_or(&s_buf_cpu, "{}");
}

const char* telvar_memory(void) noexcept {
    QueryLock lock;
    // The process walk takes its shares from this record's total, another reason to write it only
    // under the lock.
    telvar_collect_mem(&s_mem);
    strbuf_reset(&s_buf_mem);
    serialize_mem(&s_buf_mem, &s_mem);
    return strbuf_text_or(&s_buf_mem, "{}");
}

const char* telvar_disks(void) noexcept {
    QueryLock lock;
    // The limit bounds the fill of the fixed array; the count set here tells the serializer how
    // many records to write.
    collect_disks(s_disks, &s_disks_count, TELVAR_MAX_DISKS, rule_clock());
    strbuf_reset(&s_buf_disks);
    serialize_disks(&s_buf_disks, s_disks, s_disks_count);
    return strbuf_text_or(&s_buf_disks, "[]");
}

const char* telvar_network(void) noexcept {
    QueryLock lock;
    collect_network(s_nets, &s_nets_count, TELVAR_MAX_NETS, rule_clock());
    strbuf_reset(&s_buf_nets);
    serialize_nets(&s_buf_nets, s_nets, s_nets_count);
    // An array document falls back to an empty array, not an object.
    return strbuf_text_or(&s_buf_nets, "[]");
}

const char* telvar_gpu(void) noexcept {
    QueryLock lock;
    telvar_collect_gpu(&s_gpu);
    strbuf_reset(&s_buf_gpu);
    serialize_gpu(&s_buf_gpu, &s_gpu);
    return strbuf_text_or(&s_buf_gpu, "{}");
}

const char* telvar_system(void) noexcept {
    QueryLock lock;
    telvar_collect_system(&s_sys);
    strbuf_reset(&s_buf_sys);
    serialize_sys(&s_buf_sys, &s_sys);
    return strbuf_text_or(&s_buf_sys, "{}");
}

const char* telvar_battery(void) noexcept {
    QueryLock lock;
    // Without a battery the record is zeroed with status "none", so the document still has every
    // field.
    telvar_collect_battery(&s_bat);
    strbuf_reset(&s_buf_bat);
    serialize_bat(&s_buf_bat, &s_bat);
    return strbuf_text_or(&s_buf_bat, "{}");
}

}  // extern "C"
