// Lifecycle, settings, the error slot and the query frame.
#include "core/library.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/areas.h"
#include "collectors/disks.h"
#include "collectors/cpu.h"
#include "core/history.h"
#include "io/bounded_statvfs.h"
#include "processes/process.h"

namespace tv {

telvar_cpu_t s_cpu;
telvar_mem_t s_mem;
telvar_disk_t s_disks[TELVAR_MAX_DISKS];
int s_disks_count;
telvar_net_t s_nets[TELVAR_MAX_NETS];
int s_nets_count;
heap_table<proc_record> s_procs;
int32_t s_procs_count;
telvar_gpu_t s_gpu;
telvar_battery_t s_bat;
telvar_system_t s_sys;

strbuf s_buf_snapshot, s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_procs, s_buf_tree,
    s_buf_gpu, s_buf_sys, s_buf_bat, s_buf_history, s_buf_core_history;

namespace {

// Guards the flag below and the records and buffers the queries share. It isn't recursive: code
// that holds it must not call telvar_init or take another QueryLock.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t s_initialized;
// What the host set; no rate depends on it: each measures over the rate
// window (core/window.h), the first ones from the priming reading.
std::atomic<int32_t> s_interval_ms{1000};

// The error slot. Writers take the slot's own lock and format into the next
// of a few rotating texts, then publish it; a reader gets the published text,
// which no writer touches again until several more messages have been written.
constexpr int kErrorTexts = 8;
char s_last_error[kErrorTexts][512];
std::atomic<int> s_error_current{0};
pthread_mutex_t s_error_mutex = PTHREAD_MUTEX_INITIALIZER;

struct buffer_setup {
    strbuf* buf;
    uint64_t cap;
};
// Setup and release order, with the initial capacities.
const buffer_setup s_buffers[] = {
    {&s_buf_snapshot, 65536}, {&s_buf_cpu, 4096},   {&s_buf_mem, 1024},
    {&s_buf_disks, 4096},     {&s_buf_nets, 4096},  {&s_buf_procs, 32768},
    {&s_buf_tree, 32768},     {&s_buf_gpu, 1024},   {&s_buf_sys, 1024},
    {&s_buf_bat, 1024},       {&s_buf_history, 4096}, {&s_buf_core_history, 16384},
};

// Every lock of the library is held across fork(), taken in the order a
// query takes them: a child forked while another thread is inside a query
// gets the library as it is between two queries, and its locks free.
void before_fork() noexcept {
    pthread_mutex_lock(&s_mutex);
    process_walk_before_fork();
    io::bounded_statvfs_before_fork();
    pthread_mutex_lock(&s_error_mutex);
}

void after_fork_parent() noexcept {
    pthread_mutex_unlock(&s_error_mutex);
    io::bounded_statvfs_after_fork_parent();
    process_walk_after_fork_parent();
    pthread_mutex_unlock(&s_mutex);
}

// The child's one thread did not lock them: they start afresh.
void after_fork_child() noexcept {
    pthread_mutex_init(&s_error_mutex, nullptr);
    io::bounded_statvfs_after_fork_child();
    process_walk_after_fork_child();
    pthread_mutex_init(&s_mutex, nullptr);
}

// Registered once, when the library is loaded (and dropped by the C library
// when it is unloaded).
[[maybe_unused]] const bool s_fork_handlers =
    pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;

}  // namespace

// telvar_init takes s_mutex itself, so the lock is given up around the call. Two threads that both
// find the flag clear still initialise once, since telvar_init tests it again under the lock.
QueryLock::QueryLock() noexcept {
    pthread_mutex_lock(&s_mutex);
    if (!s_initialized) {
        pthread_mutex_unlock(&s_mutex);
        telvar_init();
        pthread_mutex_lock(&s_mutex);
    }
}

QueryLock::~QueryLock() { pthread_mutex_unlock(&s_mutex); }

StateLock::StateLock() noexcept { pthread_mutex_lock(&s_mutex); }
StateLock::~StateLock() { pthread_mutex_unlock(&s_mutex); }

bool library_initialized() noexcept {
    pthread_mutex_lock(&s_mutex);
    bool on = s_initialized != 0;
    pthread_mutex_unlock(&s_mutex);
    return on;
}

void collect_every_area(const reading_clock& clock, unsigned proc_fields) noexcept {
    collect_cpu(&s_cpu, clock);
    telvar_collect_mem(&s_mem);
    collect_disks(s_disks, &s_disks_count, TELVAR_MAX_DISKS, clock);
    collect_network(s_nets, &s_nets_count, TELVAR_MAX_NETS, clock);
    collect_every_process(&s_procs, &s_procs_count, s_mem.total, clock, proc_fields);
    telvar_collect_gpu(&s_gpu);
    telvar_collect_battery(&s_bat);
    telvar_collect_system(&s_sys);
}

}  // namespace tv

using namespace tv;

extern "C" {

int32_t telvar_init(void) noexcept {
    pthread_mutex_lock(&s_mutex);
    if (!s_initialized) {
        for (const buffer_setup& b : s_buffers) strbuf_init(b.buf, b.cap);
        history_clear();
        // Priming needs the counters only: no record reaches an output.
        collect_every_area(priming_clock(), 0);
        prime_added_areas();

        s_initialized = 1;
        history_set_core_count(s_cpu.per_core_count);
    }
    pthread_mutex_unlock(&s_mutex);
    return 0;
}

void telvar_cleanup(void) noexcept {
    pthread_mutex_lock(&s_mutex);
    if (s_initialized) {
        for (const buffer_setup& b : s_buffers) strbuf_free(b.buf);
        release_query_buffers();
        release_added_areas();
        s_procs.release();
        s_procs_count = 0;
        release_proc_order();
        release_tree_scratch();
        release_process_counters();
        history_clear();
        s_initialized = 0;
    }
    // Runs on every call, even when the library isn't initialised.
    forget_cpu_identity();
    pthread_mutex_unlock(&s_mutex);
}

// The interval stands in for the elapsed time of an area's first reading only; zero and negative
// values leave it unchanged.
void telvar_set_interval(int32_t interval_ms) noexcept {
    if (interval_ms > 0) s_interval_ms.store(interval_ms, std::memory_order_relaxed);
}

// Uses its own lock and not s_mutex, so a query that holds s_mutex can report an error. Text
// beyond 511 bytes is cut off.
void telvar_set_error(const char* fmt, ...) noexcept {
    if (!fmt) return;
    pthread_mutex_lock(&s_error_mutex);
    int next = (s_error_current.load(std::memory_order_relaxed) + 1) % kErrorTexts;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_last_error[next], sizeof s_last_error[next], fmt, ap);
    va_end(ap);
    // The release store pairs with the acquire load in telvar_last_error: a reader that sees the
    // new index also sees the finished text.
    s_error_current.store(next, std::memory_order_release);
    pthread_mutex_unlock(&s_error_mutex);
}

// Before the first message this is an empty text. A returned text is overwritten by the eighth
// message after it.
const char* telvar_last_error(void) noexcept {
    return s_last_error[s_error_current.load(std::memory_order_acquire)];
}

int32_t telvar_platform(void) noexcept { return 0; }

}  // extern "C"
