// Every descriptor of one process (telvar_open_files) and the reading of its
// fdinfo file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

struct fdinfo_fields {
    bool has_pos = false, has_flags = false;
    uint64_t pos = 0;
    uint64_t flags = 0;  // the open flags (octal in the file)
};

// Reads "pos:" and "flags:" of a /proc/PID/fdinfo/N text of len bytes.
fdinfo_fields parse_fdinfo(const char* text, size_t len) noexcept;

void open_files_release() noexcept;

}  // namespace tv
