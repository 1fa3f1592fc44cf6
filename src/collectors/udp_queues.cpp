// Bytes waiting in the UDP sockets' queues, summed over the sockets of
// /proc/net/udp and /proc/net/udp6 ("tx:rx" in hexadecimal, the fifth
// column).
#include <cstdlib>
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "io/reader.h"

namespace tv {
namespace {

// Starts at zero, so a table that lists no sockets still gives samples of 0.
struct queue_sums {
    uint64_t tx = 0, rx = 0;
};

// Adds up both queues of each socket line in path. False when the file cannot be read or lacks
// even its headings; lines that do not scan are passed over.
bool read_queues(const char* path, queue_sums* out) noexcept {
    io::LineReader file = shared_lines(path);
    if (!file.ok()) return false;
    char line[512];
    if (!file.next(line, sizeof line)) return false;  // the headings
    bool line_start = true;
    while (file.next(line, sizeof line)) {
        // A piece without a newline means the line goes on in the next read, and that rest must
        // not be taken for a socket.
        bool whole = std::strchr(line, '\n') != nullptr;
        bool first = line_start;
        line_start = whole;
        if (!first) continue;
        const char* p = line;
        char word[64];
        int n = 0;
        while (n < 5 && net_next_word(p, word, sizeof word)) ++n;
        // After five words, word holds the fifth, the queues.
        if (n < 5) continue;
        char* colon = std::strchr(word, ':');
        if (!colon) continue;
        char* end;
        unsigned long long tx = std::strtoull(word, &end, 16);
        // The tx digits must end right at the colon, and strtoull would accept a minus sign.
        // "00000010:00000200" adds 16 to tx and 512 to rx.
        if (end != colon || word[0] == '-') continue;
        unsigned long long rx = std::strtoull(colon + 1, &end, 16);
        if (*end || end == colon + 1 || colon[1] == '-') continue;
        out->tx += tx;
        out->rx += rx;
    }
    return true;
}

}  // namespace

void write_udp_queue_metrics(Exposition& e) noexcept {
    queue_sums v4, v6;
    bool have4 = read_queues("/proc/net/udp", &v4);
    bool have6 = read_queues("/proc/net/udp6", &v6);
    // One readable table is enough; the other's samples are then left out, not shown as 0.
    if (!have4 && !have6) return;
    // The unit is the last word of the telvar name only.
    bool node = e.names() == expo_names::node;
    e.family("telvar_udp_queue_bytes", "node_udp_queues", expo_type::gauge,
             node ? nullptr : "bytes", "Bytes waiting in the UDP sockets' queues.");
    auto put = [&e](const char* ip, const queue_sums& q) {
        expo_label rx[] = {{"ip", ip}, {"queue", "rx"}};
        expo_label tx[] = {{"ip", ip}, {"queue", "tx"}};
        e.sample(rx, 2, q.rx);
        e.sample(tx, 2, q.tx);
    };
    if (have4) put("v4", v4);
    if (have6) put("v6", v6);
}

}  // namespace tv
