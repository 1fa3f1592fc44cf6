// The process list with its filter and sort, and process signalling.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collectors/memory.h"
#include "core/error.h"
#include "core/frame.h"
#include "io/parse.h"
#include "io/sys.h"
#include "processes/process.h"

namespace tv {

// A list query runs under the query lock: the walk fills s_procs, then s_proc_order receives the
// positions of the records that pass the filter, and those positions are sorted, cut to the limit
// and written out as JSON. Filtering and sorting move positions, not records, so a position still
// leads to both a record and its listed times. Fields that cost more to read are completed late,
// for the records that need them.
heap_table<telvar_proc_t> s_procs;
int32_t s_procs_count;
strbuf s_buf_procs;
heap_table<int32_t> s_proc_order;

namespace {

char s_process_filter[128];  // empty: every process passes

// The command line is read only where the name does not already match.
bool passes(int32_t position, ProcessCompleter& more) noexcept {
    if (strcasestr(s_procs[position].name, s_process_filter)) return true;
    more.complete(&s_procs, position, kFieldCommand);
    return strcasestr(s_procs[position].command, s_process_filter);
}

}  // namespace

// Callers must loop to the returned count, not s_procs_count: when the heap refuses room, the
// views cover just the first records that fit and the error text says so.
int32_t proc_order_room() noexcept {
    int32_t count = std::max<int32_t>(s_procs_count, 0);
    if (s_proc_order.reserve(count, TELVAR_MAX_PROCS)) return count;
    telvar_set_error("Out of memory: the process views cover %d of %d processes",
                     s_proc_order.capacity, count);
    return s_proc_order.capacity;
}

// Needs room for count positions in order. If records 0, 2 and 5 pass, order starts 0, 2, 5 and
// the result is 3.
int32_t filter_processes(int32_t* order, int32_t count) noexcept {
    int32_t n = 0;
    ProcessCompleter more;
    for (int32_t i = 0; i < count; ++i)
        if (s_process_filter[0] == '\0' || passes(i, more)) order[n++] = i;
    return n;
}

// With keep below count, only the first keep positions end up sorted; those after them are in no
// particular order.
void sort_processes(int32_t* order, int32_t count, int32_t keep,
                    int (*cmp)(const void*, const void*)) noexcept {
    auto before = [cmp](int32_t a, int32_t b) {
        int c = cmp(&s_procs[a], &s_procs[b]);
        // Neither sort is stable, so ties go to the lower position, which makes the order fully
        // determined.
        return c != 0 ? c < 0 : a < b;
    };
    if (keep < count)
        std::partial_sort(order, order + keep, order + count, before);
    else
        std::sort(order, order + count, before);
}

void release_proc_order() noexcept { s_proc_order.release(); }

void serialize_listed_process(strbuf* b, int32_t position) noexcept {
    serialize_proc_fields(b, &s_procs[position]);
    const proc_times& t = listed_times(position);
    long tck = io::sys().sysconf(_SC_CLK_TCK);
    strbuf_append_literal(b, ",\"nice\":");
    strbuf_append_i64(b, t.nice);
    strbuf_append_literal(b, ",\"start_ticks\":");
    strbuf_append_u64(b, t.start_ticks);
    strbuf_append_literal(b, ",\"cpu_seconds\":");
    // 250 ticks at 100 per second are written as 2.50; the fallback keeps a failed sysconf out of
    // the division.
    strbuf_append_fixed(b, static_cast<double>(t.cpu_ticks) / static_cast<double>(tck > 0 ? tck : 100),
                        2);
}

}  // namespace tv

using namespace tv;

namespace {

using comparator = int (*)(const void*, const void*);

comparator sort_key(int32_t sort) noexcept {
    switch (sort) {
        case 1: return cmp_proc_mem;
        case 2: return cmp_proc_pid;
        case 3: return cmp_proc_name;
        default: return cmp_proc_cpu;
    }
}

// The costly fields a sort key needs in every record.
unsigned sort_fields(int32_t sort) noexcept { return sort == 1 ? unsigned{kFieldResident} : 0u; }

}  // namespace

extern "C" {

void telvar_set_process_filter(const char* text) noexcept {
    StateLock lock;
    // Zeroing first and copying at most 127 bytes keeps the text terminated; null leaves the
    // filter empty.
    std::memset(s_process_filter, 0, sizeof s_process_filter);
    if (text) std::strncpy(s_process_filter, text, sizeof s_process_filter - 1);
}

int32_t telvar_kill_process(int32_t pid, int32_t sig) noexcept {
    // To kill(), 0 and negative pids mean process groups or every process it may signal.
    if (pid <= 0) {
        telvar_set_error("Invalid pid: %d", pid);
        return -1;
    }
    // Signal 0 is therefore sent as SIGTERM, not as an existence probe.
    if (sig <= 0) sig = SIGTERM;
    if (::kill(pid, sig) == 0) return 0;
    int err = errno;
    char msg[256];
    set_error_errno(err, "kill(%d, %d) failed: %s", pid, sig, strerror_r(err, msg, sizeof msg));
    return -1;
}

const char* telvar_processes(int32_t limit, int32_t sort) noexcept {
    QueryLock lock;
    // When not every record is written, the walk reads only what the sort
    // needs; the rest is read for the records written.
    bool every_record = limit <= 0 && s_process_filter[0] == '\0';
    collect_every_process(&s_procs, &s_procs_count, s_mem.total, rule_clock(),
                          every_record ? kFieldsAll : sort_fields(sort));

    int32_t room = proc_order_room();
    int32_t* order = s_proc_order.data;
    int32_t n = filter_processes(order, room);
    if (limit > 0 && limit < n) {
        sort_processes(order, n, limit, sort_key(sort));
        n = limit;
    } else {
        sort_processes(order, n, n, sort_key(sort));
    }

    ProcessCompleter more;
    // Runs after the cut, so only records about to be written cost further reads.
    for (int32_t i = 0; i < n; ++i) more.complete(&s_procs, order[i], kFieldsAll);

    strbuf* b = &s_buf_procs;
    strbuf_reset(b);
    strbuf_append(b, "[");
    for (int32_t i = 0; i < n; ++i) {
        strbuf_append(b, i ? ",{" : "{");
        serialize_listed_process(b, order[i]);
        strbuf_append(b, "}");
    }
    strbuf_append(b, "]");
    return strbuf_text_or(b, "[]");
}

}  // extern "C"
