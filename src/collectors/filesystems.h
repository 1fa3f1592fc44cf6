// Every mounted file system with blocks: space and inodes as df counts them.
#pragma once

#include "core/strbuf.h"

namespace tv {

// Reads the mount table and writes the document; false when
// /proc/self/mountinfo cannot be read.
bool write_filesystems(strbuf* b) noexcept;

// The cleanup hook of the hook table: drops the mount tables.
void filesystems_release() noexcept;

}  // namespace tv
