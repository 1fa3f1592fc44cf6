// Lifecycle and settings: initialisation and cleanup of every area, the
// host's interval, and the locks held across fork().
#include <pthread.h>

#include <atomic>

#include "api/history.h"
#include "api/library.h"
#include "api/registry.h"
#include "core/query_buffer.h"
#include "io/bounded_statvfs.h"

namespace tv {

strbuf s_buf_snapshot, s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_gpu, s_buf_sys,
    s_buf_bat, s_buf_history, s_buf_core_history;

namespace {

// What the host set; no rate depends on it: each measures over the rate
// window (core/window.h), the first ones from the priming reading.
std::atomic<int32_t> s_interval_ms{1000};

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
    frame_before_fork();
    process_walk_before_fork();
    io::bounded_statvfs_before_fork();
    error_slot_before_fork();
}

void after_fork_parent() noexcept {
    error_slot_after_fork_parent();
    io::bounded_statvfs_after_fork_parent();
    process_walk_after_fork_parent();
    frame_after_fork_parent();
}

// The child's one thread did not lock them: they start afresh.
void after_fork_child() noexcept {
    error_slot_after_fork_child();
    io::bounded_statvfs_after_fork_child();
    process_walk_after_fork_child();
    frame_after_fork_child();
}

// Registered once, when the library is loaded (and dropped by the C library
// when it is unloaded).
[[maybe_unused]] const bool s_fork_handlers =
    pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;

}  // namespace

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
    StateLock lock;
    if (!initialized_locked()) {
        for (const buffer_setup& b : s_buffers) strbuf_init(b.buf, b.cap);
        history_clear();
        // Priming needs the counters only: no record reaches an output.
        collect_every_area(priming_clock(), 0);
        prime_added_areas();

        set_initialized_locked(true);
        history_set_core_count(s_cpu.per_core_count);
    }
    return 0;
}

void telvar_cleanup(void) noexcept {
    StateLock lock;
    if (initialized_locked()) {
        for (const buffer_setup& b : s_buffers) strbuf_free(b.buf);
        release_query_buffers();
        release_added_areas();
        s_procs.release();
        s_procs_count = 0;
        release_proc_order();
        release_tree_scratch();
        release_process_counters();
        history_clear();
        set_initialized_locked(false);
    }
    forget_cpu_identity();
}

void telvar_set_interval(int32_t interval_ms) noexcept {
    if (interval_ms > 0) s_interval_ms.store(interval_ms, std::memory_order_relaxed);
}

int32_t telvar_platform(void) noexcept { return 0; }

}  // extern "C"
