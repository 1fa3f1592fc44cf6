// Small attribute files of sysfs (one value each), read as dir/name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::io {

// The first number of the file, as scanf's %lld would read it.
bool read_attr_i64(const char* dir, const char* name, int64_t& out) noexcept;
bool read_attr_u64(const char* dir, const char* name, uint64_t& out) noexcept;
// The first line of the file without its trailing white space, at most cap - 1
// bytes; false when the file does not open or that line is empty.
bool read_attr_text(const char* dir, const char* name, char* out, size_t cap) noexcept;

// The value of the line "key=value" of a file of such lines (uevent), at
// most cap - 1 bytes; false when the file does not open or has no such line.
bool read_attr_key(const char* dir, const char* name, const char* key, char* out,
                   size_t cap) noexcept;

}  // namespace tv::io
