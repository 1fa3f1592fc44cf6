// Control groups, v1 and v2 alike: where each controller's files lie, the
// parsers of those files, the record of one process's cgroup and its writer.
// The listing of every cgroup (cgroups.cpp) shares the lookup and parsers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collectors/pressure.h"
#include "core/optional.h"
#include "core/strbuf.h"

namespace tv {

// The controllers read, each found on a v1 hierarchy of its own or on the
// unified (v2) one. CG_USAGE is the CPU time counter: cpuacct on v1, the
// cpu.stat of every v2 cgroup.
enum cg_controller { CG_CPU, CG_USAGE, CG_CPUSET, CG_MEMORY, CG_PIDS, CG_IO, CG_COUNT };

constexpr size_t kCgPathMax = 4096;

// One mounted cgroup hierarchy: its mount point and the cgroup at its root.
struct cg_mount {
    char dir[kCgPathMax];
    char root[kCgPathMax];
    bool found;
};

struct cg_mounts {
    cg_mount v1[CG_COUNT];
    cg_mount v2;
};

// The cgroup mounts of /proc/self/mountinfo (the first of each kind).
// False when mountinfo cannot be read.
bool read_cgroup_mounts(cg_mounts* out) noexcept;

// Where a controller's files lie for one cgroup: the directory and the
// length of its mount point, so that ancestors are found by cutting
// components off the end. version 0: the controller is not there.
struct cg_place {
    char dir[kCgPathMax];
    size_t base_len;
    int version;
};

// The directory of cgroup path `path` (as /proc/PID/cgroup names it) under
// mount m. False when the path lies outside what the mount shows, is not
// absolute, or steps up with "..".
bool place_under(const cg_mount& m, const char* path, cg_place* out) noexcept;

// Parsers of the cgroup files, on the text as read.
// A CPU list such as "0-3,8,10-11": its number of CPUs; -1 when malformed.
int count_cpu_list(const char* text) noexcept;
// "max" (v2) or a v1 value at the top of the range: unlimited (has false).
bool parse_limit(const char* text, opt_u64* out) noexcept;
// cpu.max, "QUOTA PERIOD" or "max PERIOD": quota / period in cores.
bool parse_cpu_max(const char* text, opt_f64* out) noexcept;
// One line of a "key value" file (cpu.stat, memory.stat, memory.events):
// the value of whichever of the keys it names.
void apply_key_line(const char* line, const char* const* keys, opt_u64* values,
                    int count) noexcept;
// One io.stat line (v2): adds its rbytes and wbytes.
void add_io_stat_line(const char* line, uint64_t* read, uint64_t* write) noexcept;
// One blkio.throttle.io_service_bytes line (v1): adds its Read or Write bytes.
void add_blkio_line(const char* line, uint64_t* read, uint64_t* write) noexcept;

// The cgroup counters that rates are made from.
struct cg_counters {
    opt_u64 usage_ns;
    opt_u64 read_bytes;
    opt_u64 write_bytes;
};
// Reads them from the usage and I/O directories (null dir: not there).
void read_cg_counters(const cg_place& usage, const cg_place& io, cg_counters* out) noexcept;
// The rate of a counter since its previous reading: 0 without one or when
// the counter went back (a cgroup made anew under the same path).
opt_u64 rate_of(opt_u64 now, opt_u64 prev, double elapsed) noexcept;
// The CPU share of a time counter in nanoseconds, 100 = one CPU; 0 likewise.
opt_f64 cpu_share_of(opt_u64 now_ns, opt_u64 prev_ns, double elapsed) noexcept;
// Whole cgroup.procs lines: the processes sitting directly in a cgroup.
opt_u64 count_procs(const char* dir) noexcept;
// The current memory use of a cgroup (memory.current or memory.usage_in_bytes).
opt_u64 read_memory_current(const cg_place& memory) noexcept;
// Its own memory limit (memory.max or memory.limit_in_bytes); none when unlimited.
opt_u64 read_memory_max(const cg_place& memory) noexcept;
opt_u64 read_pids_current(const cg_place& pids) noexcept;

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
// with_rates false leaves the rates null and the previous readings alone (the
// metrics exposition reads counters only).
int collect_cgroup(int32_t pid, cgroup_info* info, bool with_rates = true) noexcept;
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
