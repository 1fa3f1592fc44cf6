// Every counter of /proc/diskstats as metric families, with the node
// exporter's choice of devices (partitions, loop, ram and floppy devices left
// out) and its disk_info family of device numbers and udev names. Under
// telvar's names it adds the counters the block device families lack.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_diskstats_metrics(Exposition& e) noexcept;
// The cleanup hook's part: drops the table of devices.
void diskstats_release() noexcept;

// Whether the node exporter leaves the device out by default: ram, loop and
// fd devices, and partitions of hd, sd, vd, xvd and nvme disks.
bool diskstats_device_left_out(const char* name) noexcept;

}  // namespace tv
