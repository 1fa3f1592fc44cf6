// The hook table of the added areas.
#include "api/registry.h"

#include "collectors/load.h"
#include "collectors/memory.h"
#include "collectors/sensors.h"
#include "collectors/block_devices.h"
#include "collectors/filesystems.h"
#include "collectors/interfaces.h"
#include "collectors/net_metrics.h"
#include "collectors/cgroup.h"
#include "collectors/gpu.h"
#include "collectors/connections.h"
#include "io/bounded_statvfs.h"
#include "processes/detail.h"
#include "processes/open_files.h"
#include "processes/threads.h"

namespace tv {

namespace {

// One line per area that keeps something between calls: previous readings,
// heap tables, a loaded library.
const area_hooks s_added_areas[] = {
    {load_prime, load_release},
    {memory_detail_prime, memory_detail_release},
    {nullptr, sensors_release},
    {interfaces_prime, interfaces_release},
    {nullptr, net_metrics_release},
    {nullptr, filesystems_release},
    {block_devices_prime, block_devices_release},
    {prime_cgroup, release_cgroup},
    {prime_cgroups, release_cgroups},
    {nullptr, release_process_detail},
    {nullptr, connections_release},
    {nullptr, threads_release},
    {nullptr, open_files_release},
    {nullptr, io::bounded_statvfs_release},
    {nullptr, gpu_release},
};

}  // namespace

void prime_added_areas() noexcept {
    for (const area_hooks& a : s_added_areas)
        if (a.prime) a.prime();
}

void release_added_areas() noexcept {
    for (const area_hooks& a : s_added_areas)
        if (a.release) a.release();
}

}  // namespace tv
