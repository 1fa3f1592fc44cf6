// File system space and inodes as the node exporter shows them: the mounts of
// init's mount table (/proc/1/mounts) less its default exclusions, with a
// device error family for the mounts statvfs could not measure. Under telvar's
// names it adds the device error family to the file system families.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_filesystem_stats_metrics(Exposition& e) noexcept;
// The cleanup hook's part: drops the mount table.
void filesystem_stats_release() noexcept;

// The node exporter's default exclusions: mount points under /dev, /proc,
// /run, /sys, /mnt, /media and the container stores; pseudo file system types.
bool filesystem_mount_left_out(const char* mount) noexcept;
bool filesystem_type_left_out(const char* type) noexcept;

}  // namespace tv
