// Every counter of /proc/net/dev per interface, and the packets no protocol
// took (statistics/rx_nohandler of sysfs, which the file lacks).
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/tables.h"
#include "io/attr.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// The indexes in kFamilies depend on this split: 0 to 7 select the receive side, 8 to 15 the send
// side.
constexpr int kColumns = 16;  // eight received, eight sent

// One interface of the latest read. c keeps the file's column order, so a family's column number
// indexes it directly. nohandler means something only while has_nohandler is true.
struct netdev_row {
    char name[64];
    uint64_t c[kColumns];
    bool has_nohandler;
    uint64_t nohandler;
};

// Grows with the interfaces; kept until cleanup.
record_list<netdev_row> s_rows;

// Works in place: the kept bytes slide down to s, and as source and destination can overlap this
// has to be memmove. A string of nothing but blanks becomes empty, which read_rows skips.
void trim(char* s) noexcept {
    char* start = s;
    while (*start == ' ' || *start == '\t') ++start;
    size_t n = std::strlen(start);
    while (n && (start[n - 1] == ' ' || start[n - 1] == '\t')) --n;
    std::memmove(s, start, n);
    s[n] = '\0';
}

// Fills s_rows afresh, one row per interface line. False when the file does not open or a row
// cannot be added, and the caller then writes nothing; a file that ends within its headings counts
// as read, with no rows.
bool read_rows() noexcept {
    s_rows.clear();
    io::LineReader file("/proc/net/dev");
    if (!file.ok()) return false;
    char line[512];
    // Two lines of column headings.
    for (int i = 0; i < 2; ++i)
        if (!file.next(line, sizeof line)) return true;
    while (file.next(line, sizeof line)) {
        char* colon = std::strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        trim(line);
        // Names of up to 63 bytes fit with their terminator. A longer one is skipped rather than
        // cut, since a cut name would label the samples with another device and lead to the wrong
        // sysfs directory.
        if (!line[0] || std::strlen(line) >= sizeof netdev_row::name) continue;
        uint64_t col[kColumns];
        int n = 0;
        for (const char* p = colon + 1; n < kColumns && io::scan_u64(p, col[n]);) ++n;
        // The columns go to a local array first and a row is added only once all 16 are there, so
        // a short line leaves no half-filled row behind.
        if (n < kColumns) continue;
        netdev_row* row = s_rows.push();
        if (!row) return false;
        io::copy_text(row->name, sizeof row->name, line);
        std::memcpy(row->c, col, sizeof row->c);
        char dir[128];
        // The longest path is 15 bytes of prefix, 63 of name and 11 of suffix, 89 in all, so dir
        // holds it with room to spare.
        std::snprintf(dir, sizeof dir, "/sys/class/net/%s/statistics", row->name);
        // A slash in the name would turn dir into a different path, so the attribute is not read
        // then. The row still counts: its 16 columns are shown and only the nohandler sample is
        // left out.
        row->has_nohandler = std::strchr(row->name, '/') == nullptr &&
                             io::read_attr_u64(dir, "rx_nohandler", row->nohandler);
    }
    return true;
}

}  // namespace

// Reads the file once, then walks all rows for each family, so the samples of a family stay
// together under its heading and all families show the same reading.
void write_netdev_metrics(Exposition& e) noexcept {
    // Column of the file, or -1 for rx_nohandler.
    static const struct {
        // The table's order is the order of output, not that of the file: columns 4 to 7 come
        // after 11, for example.
        int column;
        const char* telvar;
        const char* node;
        const char* unit;
        const char* help;
    } kFamilies[] = {
        {0, "telvar_network_receive_bytes", "node_network_receive_bytes", "bytes", "Bytes received."},
        {1, "telvar_network_receive_packets", "node_network_receive_packets", nullptr, "Packets received."},
        {2, "telvar_network_receive_errs", "node_network_receive_errs", nullptr, "Receive errors."},
        {3, "telvar_network_receive_drop", "node_network_receive_drop", nullptr,
         "Received packets dropped."},
        {8, "telvar_network_transmit_bytes", "node_network_transmit_bytes", "bytes", "Bytes sent."},
        {9, "telvar_network_transmit_packets", "node_network_transmit_packets", nullptr, "Packets sent."},
        {10, "telvar_network_transmit_errs", "node_network_transmit_errs", nullptr, "Transmit errors."},
        {11, "telvar_network_transmit_drop", "node_network_transmit_drop", nullptr,
         "Packets dropped on sending."},
        {4, "telvar_network_receive_fifo", "node_network_receive_fifo", nullptr,
         "Receive FIFO overruns."},
        {5, "telvar_network_receive_frame", "node_network_receive_frame", nullptr,
         "Received frames with length, CRC or alignment errors."},
        {6, "telvar_network_receive_compressed", "node_network_receive_compressed", nullptr,
         "Compressed packets received."},
        {7, "telvar_network_receive_multicast", "node_network_receive_multicast", nullptr,
         "Multicast packets received."},
        {-1, "telvar_network_receive_nohandler", "node_network_receive_nohandler", nullptr,
         "Received packets no protocol took."},
        {12, "telvar_network_transmit_fifo", "node_network_transmit_fifo", nullptr,
         "Transmit FIFO errors."},
        {13, "telvar_network_transmit_colls", "node_network_transmit_colls", nullptr,
         "Collisions on sending."},
        {14, "telvar_network_transmit_carrier", "node_network_transmit_carrier", nullptr,
         "Carrier errors on sending."},
        {15, "telvar_network_transmit_compressed", "node_network_transmit_compressed", nullptr,
         "Compressed packets sent."},
    };
    if (!read_rows()) return;
    // The node exporter leaves loopback out of these families.
    bool node = e.names() == expo_names::node;
    for (const auto& f : kFamilies) {
        e.family(f.telvar, f.node, expo_type::counter, f.unit, f.help);
        for (uint32_t k = 0; k < s_rows.count; ++k) {
            const netdev_row& row = s_rows.rows[k];
            if (node && std::strcmp(row.name, "lo") == 0) continue;
            // An interface without the attribute gets no sample here, since a 0 would claim that
            // nothing went unhandled.
            if (f.column < 0 && !row.has_nohandler) continue;
            expo_label l[] = {{"device", row.name}};
            // The sign is tested before c is indexed, because -1 is no column.
            e.sample(l, 1, f.column < 0 ? row.nohandler : row.c[f.column]);
        }
    }
}

void netdev_release() noexcept { s_rows.release(); }

}  // namespace tv
