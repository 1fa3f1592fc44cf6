// The machine as a metrics exposition for Prometheus: cumulative counters and
// current values only (rates are for the scraper to compute), labels of
// bounded sets (cpu, mode, device, mountpoint, chip), never a pid. Each area
// writes its own families beside its reader; this is their order.
#include "api/library.h"
#include "collectors/block_devices.h"
#include "collectors/cgroup.h"
#include "collectors/cgroups.h"
#include "collectors/clock.h"
#include "collectors/diskstats.h"
#include "collectors/entropy.h"
#include "collectors/filefd.h"
#include "collectors/filesystem_stats.h"
#include "collectors/filesystems.h"
#include "collectors/interfaces.h"
#include "collectors/load.h"
#include "collectors/meminfo.h"
#include "collectors/memory.h"
#include "collectors/os_release.h"
#include "collectors/net_metrics.h"
#include "collectors/pressure.h"
#include "collectors/selinux.h"
#include "collectors/sensors.h"
#include "collectors/system.h"
#include "collectors/timex.h"
#include "collectors/uname.h"
#include "collectors/vmstat.h"
#include "core/crew.h"
#include "core/exposition.h"
#include "core/query_buffer.h"
#include "core/shared_reading.h"
#include "processes/process.h"

namespace tv {
namespace {

query_buffer s_buf{32768};

using area_writer = void (*)(Exposition&) noexcept;

// The areas in the order of the exposition.
constexpr area_writer k_areas[] = {
    write_stat_metrics,        write_load_metrics,          write_pressure_metrics,
    write_memory_metrics,      write_filesystem_metrics,    write_block_device_metrics,
    write_interface_metrics,   write_netclass_metrics,      write_netstat_metrics,
    write_sockstat_metrics,    write_softnet_metrics,       write_conntrack_metrics,
    write_arp_metrics,         write_udp_queue_metrics,     write_bonding_metrics,
    write_ipvs_metrics,        write_temperature_metrics,   write_process_state_metrics,
    write_cgroup_metrics,      write_cgroups_metrics,       write_system_metrics,
    write_meminfo_metrics,     write_vmstat_metrics,        write_diskstats_metrics,
    write_filesystem_stats_metrics, write_clock_metrics,    write_timex_metrics,
    write_entropy_metrics,     write_filefd_metrics,        write_uname_metrics,
    write_os_release_metrics,  write_selinux_metrics,
};
constexpr size_t k_area_count = sizeof k_areas / sizeof k_areas[0];

// A job of the crew: an area, or two that must run one after the other.
struct area_job {
    area_writer first;
    area_writer then = nullptr;
};

// The jobs in the order the crew takes them, after the reading ahead of
// the files the areas share: the longest first, so that the last job to
// end is a short one. The mounts and the interfaces are mostly waiting (for
// the statvfs workers, for netlink and sysfs). The two file system areas
// take turns with the statvfs workers, so that they keep as many as the
// larger wave needs; the netclass families reuse the link dump the
// interfaces took.
constexpr area_job k_jobs[] = {
    {write_filesystem_metrics, write_filesystem_stats_metrics},
    {write_interface_metrics, write_netclass_metrics},
    {write_cgroup_metrics},     {write_cgroups_metrics},  {write_netstat_metrics},
    {write_stat_metrics},       {write_conntrack_metrics}, {write_diskstats_metrics},
    {write_vmstat_metrics},     {write_udp_queue_metrics}, {write_pressure_metrics},
    {write_clock_metrics},      {write_sockstat_metrics}, {write_softnet_metrics},
    {write_arp_metrics},        {write_os_release_metrics}, {write_temperature_metrics},
    {write_load_metrics},       {write_entropy_metrics},  {write_meminfo_metrics},
    {write_filefd_metrics},     {write_timex_metrics},    {write_ipvs_metrics},
    {write_bonding_metrics},    {write_selinux_metrics},  {write_process_state_metrics},
    {write_uname_metrics},      {write_memory_metrics},   {write_block_device_metrics},
    {write_system_metrics},
};
constexpr size_t k_job_count = sizeof k_jobs / sizeof k_jobs[0];

// Every area is in one job, once: the fixture expositions catch one left
// out or doubled.
size_t index_of(area_writer w) noexcept {
    for (size_t i = 0; i < k_area_count; ++i)
        if (k_areas[i] == w) return i;
    return 0;
}

// Each area's text, joined in the exposition's order when all are written.
query_buffer s_area_bufs[k_area_count] = {};

struct exposition_job {
    expo_format format;
    expo_names names;
    size_t ahead;  // the first jobs read ahead the files the last exposition shared
    strbuf* bufs[k_area_count];
};

void write_one(const exposition_job& job, area_writer w) noexcept {
    Exposition e(job.bufs[index_of(w)], job.format, job.names);
    w(e);
}

void run_job(void* ctx, size_t i) noexcept {
    const auto* job = static_cast<const exposition_job*>(ctx);
    if (i < job->ahead) return shared_read_ahead(i);
    const area_job& j = k_jobs[i - job->ahead];
    write_one(*job, j.first);
    if (j.then) write_one(*job, j.then);
}

void write_exposition(strbuf* b, expo_format format, expo_names names) noexcept {
    // The areas that read the same kernel file see one reading of it.
    SharedReadings shared;
    exposition_job job{format, names, shared_readings_expected(), {}};
    for (size_t i = 0; i < k_area_count; ++i) {
        if (s_area_bufs[i].initial_cap == 0) s_area_bufs[i].initial_cap = 4096;
        job.bufs[i] = begin_document(&s_area_bufs[i]);
    }
    crew_run(run_job, &job, job.ahead + k_job_count);
    for (strbuf* area : job.bufs) {
        if (area->cut || !area->data) b->cut = true;
        strbuf_append_n(b, area->data ? area->data : "", area->len);
    }
    Exposition(b, format, names).finish();
}

}  // namespace
}  // namespace tv

extern "C" const char* telvar_metrics(int32_t format) noexcept {
    using namespace tv;
    // Bit 0: OpenMetrics rather than the text format; bit 1: the node
    // exporter's names.
    if (format < 0 || format > 3) {
        telvar_set_error("Unknown metrics format: %d", format);
        return "";
    }
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    write_exposition(b, (format & 1) ? expo_format::openmetrics : expo_format::prometheus,
                     (format & 2) ? expo_names::node : expo_names::telvar);
    return strbuf_text_or(b, "");
}
