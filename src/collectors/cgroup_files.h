// What the cgroup rooms share beyond cgroup.h: the v1 controller names, and
// the reading of one file in a cgroup's directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collectors/cgroup.h"
#include "io/reader.h"

namespace tv {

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
