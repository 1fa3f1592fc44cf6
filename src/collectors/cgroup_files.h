// What the cgroup rooms share: where each controller's files lie (the mounts
// are read in cgroup_mounts.cpp), the parsers of those files, the v1
// controller names, and the reading of one file in a cgroup's directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/optional.h"
#include "io/reader.h"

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

// v1 names of the controllers, in the order of cg_controller.
inline constexpr const char* kV1Names[CG_COUNT] = {"cpu",    "cpuacct", "cpuset",
                                                   "memory", "pids",    "blkio"};

// Whether name is one of the comma-separated tokens of list[0, len).
bool token_in_list(const char* list, size_t len, const char* name) noexcept;

// The next whole line, without its newline; a line longer than cap - 1 bytes
// is skipped whole rather than read as pieces.
bool next_line(io::LineReader& r, char* line, size_t cap) noexcept;

// dir + "/" + name read whole into buf; false when it does not open.
bool read_in(const char* dir, const char* name, char* buf, size_t cap) noexcept;
// Its first number.
bool read_u64_in(const char* dir, const char* name, uint64_t* out) noexcept;
// The number of a place's file, when the controller is there.
opt_u64 u64_in(const cg_place& place, const char* name) noexcept;
// A limit file, "max" and v1's top of the range being none.
opt_u64 limit_in(const char* dir, const char* name) noexcept;

// The values of keys in a file of "key value" lines, read line by line.
bool scan_keys(const char* dir, const char* name, const char* const* keys, opt_u64* values,
               int count) noexcept;

// The path component cut off the end of a place's directory; false at the
// mount point itself.
bool step_up(char* dir, size_t base_len) noexcept;

}  // namespace tv
