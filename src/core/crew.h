// A few threads of the library's own that share out the independent jobs of
// one call with the calling thread. Most of an exposition's time is the
// kernel writing its files (/proc/net/netstat, the mount table, a cgroup's
// files...), one after another on one core while the others idle; the crew
// reads them side by side. The caller takes jobs too, so a crew that could
// not start (one CPU, no threads allowed) only means the caller does it all.
#pragma once

#include <cstddef>

namespace tv {

using crew_job = void (*)(void* ctx, size_t index) noexcept;

// Runs job(ctx, i) for every i below count, each once, on the calling thread
// and the crew, and returns when all have run. Indexes are handed out in
// order: put the longest first. One batch at a time: a call that finds the
// crew busy runs its jobs itself.
void crew_run(crew_job job, void* ctx, size_t count) noexcept;

// The threads the crew may have beside the caller; -1 (the default): one
// fewer than the CPUs the process may run on, within a small bound. 0 runs
// every job on the caller. Threads past a smaller number end.
void crew_set_size(int helpers) noexcept;

// Ends the crew's threads (telvar_cleanup); a later batch starts them again.
void crew_release() noexcept;

// A child of fork has none of the crew's threads: it starts afresh.
void crew_before_fork() noexcept;
void crew_after_fork_parent() noexcept;
void crew_after_fork_child() noexcept;

}  // namespace tv
