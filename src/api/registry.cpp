// The registry of every area, in the order of initialisation.
#include "api/registry.h"

#include "api/history.h"
#include "api/library.h"
#include "collectors/block_devices.h"
#include "collectors/cgroup.h"
#include "collectors/clock.h"
#include "collectors/connections.h"
#include "collectors/diskstats.h"
#include "collectors/filesystem_stats.h"
#include "collectors/filesystems.h"
#include "collectors/interfaces.h"
#include "collectors/load.h"
#include "collectors/net_metrics.h"
#include "collectors/sensors.h"
#include "core/crew.h"
#include "core/query_buffer.h"
#include "io/bounded_statvfs.h"
#include "core/shared_reading.h"
#include "processes/detail.h"
#include "processes/open_files.h"
#include "processes/threads.h"

namespace tv {

namespace {

// The reading of the snapshot's areas into the library's records.
void read_cpu(const reading_clock& clock, unsigned) noexcept { collect_cpu(&s_cpu, clock); }
void read_memory(const reading_clock&, unsigned) noexcept { telvar_collect_mem(&s_mem); }
void read_disks(const reading_clock& clock, unsigned) noexcept {
    collect_disks(s_disks, &s_disks_count, TELVAR_MAX_DISKS, clock);
}
void read_network(const reading_clock& clock, unsigned) noexcept {
    collect_network(s_nets, &s_nets_count, TELVAR_MAX_NETS, clock);
}
// After memory: a process's share is of the total just read.
void read_processes(const reading_clock& clock, unsigned fields) noexcept {
    collect_every_process(&s_procs, &s_procs_count, s_mem.total, clock, fields);
}
void read_gpu(const reading_clock&, unsigned) noexcept { telvar_collect_gpu(&s_gpu); }
void read_battery(const reading_clock&, unsigned) noexcept { telvar_collect_battery(&s_bat); }
void read_system(const reading_clock&, unsigned) noexcept { telvar_collect_system(&s_sys); }

void release_processes() noexcept {
    s_procs.release();
    s_procs_count = 0;
    release_proc_order();
    release_tree_scratch();
    release_process_counters();
}

// After the CPUs were read: the history keeps a ring for each one reported.
void prime_history() noexcept {
    history_clear();
    history_set_core_count(s_cpu.per_core_count);
}

struct area {
    // The fixed output buffer and its initial capacity; null for the areas
    // whose query buffer is set up at its first use.
    strbuf* buf;
    uint64_t cap;
    // The snapshot's areas: the reading at one instant, at initialisation
    // and in every snapshot.
    void (*read)(const reading_clock& clock, unsigned proc_fields) noexcept;
    // The other areas' first reading at initialisation.
    void (*prime)() noexcept;
    // Drops previous readings, heap tables, a loaded library.
    void (*release)() noexcept;
};

// The memory buffer stays third in setup order: a test fails that allocation.
const area s_areas[] = {
    {&s_buf_snapshot, 65536, nullptr, nullptr, nullptr},
    {&s_buf_cpu, 4096, read_cpu, nullptr, nullptr},
    {&s_buf_mem, 1024, read_memory, nullptr, nullptr},
    {&s_buf_disks, 4096, read_disks, nullptr, nullptr},
    {&s_buf_nets, 4096, read_network, nullptr, nullptr},
    {&s_buf_procs, 32768, read_processes, nullptr, release_processes},
    {&s_buf_tree, 32768, nullptr, nullptr, nullptr},
    {&s_buf_gpu, 1024, read_gpu, nullptr, gpu_release},
    {&s_buf_bat, 1024, read_battery, nullptr, nullptr},
    {&s_buf_sys, 1024, read_system, nullptr, nullptr},
    {&s_buf_history, 4096, nullptr, prime_history, history_clear},
    {&s_buf_core_history, 16384, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, load_prime, load_release},
    {nullptr, 0, nullptr, memory_detail_prime, memory_detail_release},
    {nullptr, 0, nullptr, nullptr, sensors_release},
    {nullptr, 0, nullptr, interfaces_prime, interfaces_release},
    {nullptr, 0, nullptr, nullptr, net_metrics_release},
    {nullptr, 0, nullptr, nullptr, filesystems_release},
    {nullptr, 0, nullptr, block_devices_prime, block_devices_release},
    {nullptr, 0, nullptr, nullptr, diskstats_release},
    {nullptr, 0, nullptr, nullptr, filesystem_stats_release},
    {nullptr, 0, nullptr, prime_cgroup, release_cgroup},
    {nullptr, 0, nullptr, prime_cgroups, release_cgroups},
    {nullptr, 0, nullptr, nullptr, release_process_detail},
    {nullptr, 0, nullptr, nullptr, connections_release},
    {nullptr, 0, nullptr, nullptr, threads_release},
    {nullptr, 0, nullptr, nullptr, open_files_release},
    {nullptr, 0, nullptr, nullptr, crew_release},
    {nullptr, 0, nullptr, nullptr, io::bounded_statvfs_release},
    {nullptr, 0, nullptr, nullptr, shared_readings_release},
    {nullptr, 0, nullptr, nullptr, clock_release},
};

}  // namespace

void setup_every_area() noexcept {
    for (const area& a : s_areas)
        if (a.buf) strbuf_init(a.buf, a.cap);
    // Priming needs the counters only: no record reaches an output.
    const reading_clock clock = priming_clock();
    for (const area& a : s_areas) {
        if (a.read) a.read(clock, 0);
        if (a.prime) a.prime();
    }
}

void release_every_area() noexcept {
    release_query_buffers();
    for (const area& a : s_areas) {
        if (a.buf) strbuf_free(a.buf);
        if (a.release) a.release();
    }
}

void collect_every_area(const reading_clock& clock, unsigned proc_fields) noexcept {
    for (const area& a : s_areas)
        if (a.read) a.read(clock, proc_fields);
}

}  // namespace tv
