// Control groups, v1 and v2 alike: the record of one process's cgroup and
// its writer. Where each controller's files lie and their parsers are in
// cgroup_files.h, shared with the listing of every cgroup (cgroups.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "collectors/cgroup_files.h"
#include "collectors/pressure.h"
#include "core/optional.h"
#include "core/strbuf.h"

namespace tv {

// The cgroup of one process.
struct cgroup_info {
    int version;  // 2: unified only; 1: a controller on a v1 hierarchy; 0: none found
    char path[kCgPathMax];
    opt_f64 limit_cores;
    opt_u64 cpuset_cpus;
    opt_f64 usage_sec;
    opt_f64 usage_percent;
    opt_u64 throttled_periods;
    opt_f64 throttled_sec;
    opt_u64 mem_max, mem_high, mem_current, mem_peak, swap_max, swap_current;
    opt_u64 anon, file, oom_kills;
    opt_u64 pids_current, pids_max;
    opt_u64 read_bytes, write_bytes, read_bytes_sec, write_bytes_sec;
    pressure_reading pressure[3];  // cpu, memory, io: the cgroup's own (v2)
    opt_f64 effective_cores;     // least of online CPUs, every CPU limit up, the cpuset
    opt_u64 effective_memory;    // least of MemTotal and every memory limit up
};

// Fills info for pid (0: the calling process), with the rates over the rate
// window of the same cgroup's readings. -1 with a message when the process's
// /proc/PID/cgroup cannot be read.
// whole false reads only what the metrics families show: no rates (the
// previous readings stay alone), peak, swap use, breakdown of the memory or
// pressure; those stay null.
int collect_cgroup(int32_t pid, cgroup_info* info, bool whole = true) noexcept;
void serialize_cgroup(strbuf* b, const cgroup_info* info) noexcept;

// Hooks of the hook table: the calling process's cgroup read once at
// initialisation; every previous reading dropped at cleanup.
void prime_cgroup() noexcept;
void release_cgroup() noexcept;
void prime_cgroups() noexcept;
void release_cgroups() noexcept;

class Exposition;
// The metrics families of the calling process's cgroup: limits and use,
// counters only (its rates stay as they were).
void write_cgroup_metrics(Exposition& e) noexcept;

}  // namespace tv
