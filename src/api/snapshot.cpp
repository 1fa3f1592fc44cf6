// The combined document: every area under one lock hold and one clock
// reading, the history fed, and the fifty busiest processes.
#include <algorithm>
#include <cstdint>

#include "api/history.h"
#include "api/library.h"
#include "api/registry.h"
#include "api/snapshot.h"
#include "collectors/battery.h"
#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/system.h"
#include "processes/process.h"

using namespace tv;

strbuf tv::s_buf_snapshot;

namespace {
constexpr int kListed = 50;
}

// Orders positions instead of copying records, so the walk's records stay where they are.
int32_t tv::snapshot_busiest(int32_t count, int32_t want, int32_t* order) noexcept {
    for (int32_t i = 0; i < count; ++i) order[i] = i;
    int32_t k = std::min(count, want);
    sort_processes(order, count, k, cmp_proc_cpu);
    return k;
}

extern "C" const char* telvar_snapshot(void) noexcept {
    QueryLock lock;
    // Choosing the busiest needs only the stat lines; the rest is read for
    // the fifty that are written.
    collect_every_area(rule_clock(), 0);

    history_feed(s_cpu, s_mem, s_disks, s_disks_count, s_nets, s_nets_count, s_gpu);

    int32_t procs = proc_order_room();
    int32_t* order = s_proc_order.data;
    int32_t listed = snapshot_busiest(procs, kListed, order);
    ProcessCompleter more;
    for (int32_t i = 0; i < listed; ++i) more.complete(&s_procs, order[i], kFieldsAll);

    strbuf* b = &s_buf_snapshot;
    strbuf_reset(b);
    strbuf_append(b, "{\"cpu\":");
    serialize_cpu(b, &s_cpu);
    strbuf_append(b, ",\"memory\":");
    serialize_mem(b, &s_mem);
    strbuf_append(b, ",\"disks\":");
    serialize_disks(b, s_disks, s_disks_count);
    strbuf_append(b, ",\"network\":");
    serialize_nets(b, s_nets, s_nets_count);
    strbuf_append(b, ",\"processes\":[");
    for (int32_t i = 0; i < listed; ++i) {
        strbuf_append(b, i ? ",{" : "{");
        serialize_listed_process(b, order[i]);
        strbuf_append(b, "}");
    }
    strbuf_append(b, "]");
    strbuf_append(b, ",\"gpu\":");
    serialize_gpu(b, &s_gpu);
    strbuf_append(b, ",\"battery\":");
    serialize_bat(b, &s_bat);
    strbuf_append(b, ",\"system\":");
    serialize_sys(b, &s_sys);
    strbuf_append(b, "}");
    return strbuf_text_or(b, "{}");
}
