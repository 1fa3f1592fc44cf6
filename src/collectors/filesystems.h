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


class Exposition;
// The metrics families of every file system the document shows: space,
// inodes and the read-only flag.
void write_filesystem_metrics(Exposition& e) noexcept;
}  // namespace tv
