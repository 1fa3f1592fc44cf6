// Lifecycle and settings: initialisation and cleanup of every area, the
// host's interval, and the locks held across fork().
#include <pthread.h>

#include <atomic>

#include "api/registry.h"
#include "collectors/cpu.h"
#include "core/crew.h"
#include "core/frame.h"
#include "io/bounded_statvfs.h"
#include "processes/process.h"

namespace tv {

namespace {

// What the host set; no rate depends on it: each measures over the rate
// window (core/window.h), the first ones from the priming reading.
std::atomic<int32_t> s_interval_ms{1000};

// Every lock of the library is held across fork(), taken in the order a
// query takes them: a child forked while another thread is inside a query
// gets the library as it is between two queries, and its locks free.
void before_fork() noexcept {
    frame_before_fork();
    process_walk_before_fork();
    crew_before_fork();
    io::bounded_statvfs_before_fork();
    error_slot_before_fork();
}

void after_fork_parent() noexcept {
    error_slot_after_fork_parent();
    io::bounded_statvfs_after_fork_parent();
    crew_after_fork_parent();
    process_walk_after_fork_parent();
    frame_after_fork_parent();
}

// The child's one thread did not lock them: they start afresh.
void after_fork_child() noexcept {
    error_slot_after_fork_child();
    io::bounded_statvfs_after_fork_child();
    crew_after_fork_child();
    process_walk_after_fork_child();
    frame_after_fork_child();
}

// Registered once, when the library is loaded (and dropped by the C library
// when it is unloaded).
[[maybe_unused]] const bool s_fork_handlers =
    pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;

}  // namespace

}  // namespace tv

using namespace tv;

extern "C" {

int32_t telvar_init(void) noexcept {
    StateLock lock;
    if (!initialized_locked()) {
        setup_every_area();
        set_initialized_locked(true);
    }
    return 0;
}

void telvar_cleanup(void) noexcept {
    StateLock lock;
    if (initialized_locked()) {
        release_every_area();
        set_initialized_locked(false);
    }
    // Kept by the exported CPU collector too, which runs without initialisation.
    forget_cpu_identity();
}

void telvar_set_interval(int32_t interval_ms) noexcept {
    if (interval_ms > 0) s_interval_ms.store(interval_ms, std::memory_order_relaxed);
}

int32_t telvar_platform(void) noexcept { return 0; }

}  // extern "C"
