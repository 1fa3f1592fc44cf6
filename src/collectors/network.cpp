// Interfaces with an IPv4 address: totals and rates from /proc/net/dev.
#include "collectors/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// Counters from the previous reading, kept between calls; only the first s_net_io_count entries
// are valid. Rates are the growth since these values.
io_prev_t s_net_io_prev[TELVAR_MAX_NETS];
int s_net_io_count;

int find_record(const telvar_net_t* records, int count, const char* name) noexcept {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(records[i].name, name) == 0) return i;
    return -1;
}

// One record per interface, with the first IPv4 address the list gives it.
// The list names an address by its label, and an alias label ("eth0:1") is
// no interface of its own: the device's name is the label up to the colon
// (a device name holds none).
int list_interfaces(const ifaddrs* list, telvar_net_t* records, int capacity) noexcept {
    int count = 0;
    for (const ifaddrs* ifa = list; ifa && count < capacity; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
        char ip[16] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
        char device[sizeof records[0].name];
        io::copy_text(device, sizeof device, ifa->ifa_name);
        if (char* colon = std::strchr(device, ':')) *colon = '\0';
        int i = find_record(records, count, device);
        if (i >= 0) {
            if (!records[i].ip[0]) io::copy_text(records[i].ip, sizeof records[i].ip, ip);
            continue;
        }
        telvar_net_t& n = records[count++];
        std::memset(&n, 0, sizeof n);
        io::copy_text(n.name, sizeof n.name, device);
        io::copy_text(n.ip, sizeof n.ip, ip);
    }
    return count;
}

// False when the interface has no entry yet: it gets one once the whole file
// is read.
bool update_rates(telvar_net_t& n, uint64_t recv, uint64_t sent, const reading_clock& clock,
                  bool* seen) noexcept {
    int idx = io_prev_find(s_net_io_prev, s_net_io_count, n.name);
    if (idx < 0) return false;
    seen[idx] = true;
    io_rates(&s_net_io_prev[idx], clock, recv, sent, &n.down_bytes_sec, &n.up_bytes_sec);
    return true;
}

// An interface seen for the first time, waiting for its place in the table.
struct new_entry {
    int record;
    uint64_t recv;
    uint64_t sent;
};

// Only interfaces listed with an IPv4 address keep entries: one that lost
// its address starts a new reading when it is back, rather than spreading
// what went out in between over one window.
void read_net_dev(telvar_net_t* records, int count, const reading_clock& clock) noexcept {
    io::LineReader file("/proc/net/dev");
    if (!file.ok()) return;
    bool seen[TELVAR_MAX_NETS] = {};
    new_entry fresh[TELVAR_MAX_NETS];
    int fresh_count = 0;
    char line[512];
    // Two lines of column headings.
    for (int i = 0; i < 2 && file.next(line, sizeof line); ++i) {
    }
    while (file.next(line, sizeof line)) {
        char* colon = std::strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        char name[64];
        std::snprintf(name, sizeof name, "%.63s", line);
        io::trim_whitespace(name);

        const char* p = colon + 1;
        uint64_t c[16];
        int n = 0;
        while (n < 16 && io::scan_u64(p, c[n])) ++n;
        int r = find_record(records, count, name);
        if (r < 0) continue;
        if (n <= 8) {
            // Still listed, so its counters stay.
            int idx = io_prev_find(s_net_io_prev, s_net_io_count, name);
            if (idx >= 0) seen[idx] = true;
            continue;
        }
        records[r].total_recv = c[0];
        records[r].total_sent = c[8];
        if (!update_rates(records[r], c[0], c[8], clock, seen) && fresh_count < TELVAR_MAX_NETS)
            fresh[fresh_count++] = new_entry{r, c[0], c[8]};
    }
    s_net_io_count = io_prev_keep_seen(s_net_io_prev, s_net_io_count, seen);
    // New interfaces take their places only now that the ones gone have left
    // theirs, so a table full of ended interfaces does not keep them out.
    for (int i = 0; i < fresh_count; ++i) {
        telvar_net_t& rec = records[fresh[i].record];
        if (io_prev_find(s_net_io_prev, s_net_io_count, rec.name) >= 0) continue;
        int idx = io_prev_append(s_net_io_prev, &s_net_io_count, TELVAR_MAX_NETS, rec.name);
        if (idx >= 0)
            io_rates(&s_net_io_prev[idx], clock, fresh[i].recv, fresh[i].sent, &rec.down_bytes_sec,
                     &rec.up_bytes_sec);
    }
}

}  // namespace
}  // namespace tv

void serialize_nets(strbuf* b, const telvar_net_t* nets, int count) noexcept {
    strbuf_append(b, "[");
    for (int i = 0; i < count; ++i) {
        const telvar_net_t& n = nets[i];
        strbuf_append(b, i ? ",{\"name\":\"" : "{\"name\":\"");
        strbuf_append_escaped_json(b, n.name);
        strbuf_append(b, "\",\"ip\":\"");
        strbuf_append_escaped_json(b, n.ip);
        strbuf_printf(b,
                      "\",\"up_bytes_sec\":%llu,\"down_bytes_sec\":%llu,\"total_sent\":%llu,"
                      "\"total_recv\":%llu}",
                      (unsigned long long)n.up_bytes_sec, (unsigned long long)n.down_bytes_sec,
                      (unsigned long long)n.total_sent, (unsigned long long)n.total_recv);
    }
    strbuf_append(b, "]");
}

int tv::collect_network(telvar_net_t* records, int* out_count, int capacity,
                        const reading_clock& clock) noexcept {
    if (!records || !out_count || capacity < 1) return -1;
    *out_count = 0;
    ifaddrs* list = nullptr;
    if (tv::io::sys().getifaddrs(&list) != 0) {
        telvar_set_error("getifaddrs failed: %s", std::strerror(errno));
        return -1;
    }
    int count = tv::list_interfaces(list, records, capacity);
    if (list) tv::io::sys().freeifaddrs(list);
    tv::read_net_dev(records, count, clock);
    *out_count = count;
    return 0;
}

extern "C" int telvar_collect_network(telvar_net_t* records, int* out_count, int capacity,
                                      double elapsed) noexcept {
    return tv::collect_network(records, out_count, capacity, tv::caller_clock(elapsed));
}

namespace tv {
telvar_net_t s_nets[TELVAR_MAX_NETS];
int s_nets_count;
}  // namespace tv
