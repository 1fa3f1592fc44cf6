// Every mounted file system with blocks: space and inodes as df counts them.
#pragma once

#include <sys/statvfs.h>

#include "core/strbuf.h"

namespace tv {

// Reads the mount table and writes the document; false when
// /proc/self/mountinfo cannot be read.
bool write_filesystems(strbuf* b) noexcept;

// The cleanup hook of the hook table: drops the mount tables.
void filesystems_release() noexcept;


// For the metrics exposition: calls visit for every file system the document
// shows, with its statvfs figures. False when the mount table cannot be read.
struct filesystem_seen {
    const char* device;
    const char* mount;
    const char* fs;
    bool read_only;
    const struct statvfs* st;
};
bool visit_filesystems(void (*visit)(void* ctx, const filesystem_seen& f), void* ctx) noexcept;
}  // namespace tv
