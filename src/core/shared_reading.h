// Kernel files that several areas of one metrics exposition read (/proc/stat,
// /proc/meminfo, /proc/self/mountinfo, the files of the process's own cgroup
// that are also the files of a listed one, the limits up a hierarchy...).
// While a SharedReadings scope is open, the first reader of such a file reads
// it whole and later readers in the same scope get that very text: one
// exposition opens each file once and its families show one instant. Outside
// a scope every reader reads the file itself, as the other queries do.
// Nothing is kept from one scope to the next but the buffers.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "io/reader.h"

struct statvfs;

namespace tv {

// The scope of one exposition. Opened under the library mutex; the threads
// writing the exposition's areas may read through it at once. Scopes do
// not nest.
class SharedReadings {
public:
    SharedReadings() noexcept;
    ~SharedReadings();
    SharedReadings(const SharedReadings&) = delete;
    SharedReadings& operator=(const SharedReadings&) = delete;
};

// The files the previous scope read, which this one will most likely read
// again: reading them ahead, side by side, spares its areas the wait. Call
// shared_read_ahead for indexes below the count, inside the scope, from any
// thread.
size_t shared_readings_expected() noexcept;
void shared_read_ahead(size_t i) noexcept;

// The file's lines: inside a scope over its one reading there, else read
// from the file. ok() is false when the file does not open either way.
io::LineReader shared_lines(const char* path) noexcept;
// As read_file, from the scope's reading inside a scope.
ssize_t shared_read(const char* path, char* buf, size_t cap) noexcept;

// io::bounded_statvfs_each once per scope: inside one, a mount measured
// already answers as it did (the file system areas measure mostly the same
// mounts, and a second wave of workers would mean a second wait). At most
// io::k_statvfs_wave paths.
void shared_statvfs_each(const char* const* paths, size_t count, struct statvfs* out, int* rc,
                         int* err) noexcept;

// Frees the buffers (telvar_cleanup).
void shared_readings_release() noexcept;

}  // namespace tv
