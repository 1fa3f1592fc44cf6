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
#include "core/exposition.h"
#include "core/query_buffer.h"
#include "core/shared_reading.h"
#include "processes/process.h"

namespace tv {
namespace {

query_buffer s_buf{32768};

void write_exposition(strbuf* b, expo_format format, expo_names names) noexcept {
    // The areas that read the same kernel file see one reading of it.
    SharedReadings shared;
    Exposition e(b, format, names);
    write_stat_metrics(e);
    write_load_metrics(e);
    write_pressure_metrics(e);
    write_memory_metrics(e);
    write_filesystem_metrics(e);
    write_block_device_metrics(e);
    write_interface_metrics(e);
    write_netclass_metrics(e);
    write_netstat_metrics(e);
    write_sockstat_metrics(e);
    write_softnet_metrics(e);
    write_conntrack_metrics(e);
    write_arp_metrics(e);
    write_udp_queue_metrics(e);
    write_bonding_metrics(e);
    write_ipvs_metrics(e);
    write_temperature_metrics(e);
    write_process_state_metrics(e);
    write_cgroup_metrics(e);
    write_cgroups_metrics(e);
    write_system_metrics(e);
    write_meminfo_metrics(e);
    write_vmstat_metrics(e);
    write_diskstats_metrics(e);
    write_filesystem_stats_metrics(e);
    write_clock_metrics(e);
    write_timex_metrics(e);
    write_entropy_metrics(e);
    write_filefd_metrics(e);
    write_uname_metrics(e);
    write_os_release_metrics(e);
    write_selinux_metrics(e);
    e.finish();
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
