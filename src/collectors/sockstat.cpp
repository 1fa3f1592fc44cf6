// Sockets by protocol from /proc/net/sockstat and /proc/net/sockstat6:
// "TCP: inuse 2 orphan 0 tw 6 alloc 3 mem 1", one gauge per protocol and
// key; a "mem" in pages is given in bytes as well.
#include <unistd.h>

#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// Writes one pair as a family of its own with a single sample and no labels. The names and the
// help text are static because a family goes on using them after this call returns, until the next
// family begins.
void write_value(Exposition& e, const char* proto, const char* key, uint64_t v,
                 const char* unit) noexcept {
    static family_names names;
    static char help[128];
    if (std::strcmp(proto, "sockets") == 0) {
        std::snprintf(help, sizeof help, "Sockets in use.");
    } else if (unit) {
        std::snprintf(help, sizeof help, "Memory of the %s sockets, in bytes.", proto);
    } else {
        std::snprintf(help, sizeof help, "%s sockets: %s.", proto, key);
    }
    if (!names.set("telvar_sockstat_", "node_sockstat_", proto, key)) return;
    e.family(names.telvar, names.node, expo_type::gauge, unit, help);
    e.sample(v);
}

void write_file(Exposition& e, const char* path, uint64_t page) noexcept {
    io::LineReader file = shared_lines(path);
    if (!file.ok()) return;
    char line[512];
    while (file.next(line, sizeof line)) {
        char* colon = std::strchr(line, ':');
        // The protocol is the text before the colon, 1 to 31 characters long; a line without one
        // is skipped.
        if (!colon || colon == line || colon - line >= 32) continue;
        *colon = '\0';
        const char* proto = line;
        const char* p = colon + 1;
        char key[32], value[32];
        while (net_next_word(p, key, sizeof key) && net_next_word(p, value, sizeof value)) {
            uint64_t v;
            const char* q = value;
            // The number must fill the whole word. A pair that fails is dropped after both its
            // words were consumed, so the next key still lines up.
            if (!io::scan_u64(q, v) || *q || value[0] == '-') continue;
            write_value(e, proto, key, v, nullptr);
            // With pages of 4096 bytes, "mem 3" gives mem 3 and then mem_bytes 12288.
            if (std::strcmp(key, "mem") == 0 && std::strcmp(proto, "sockets") != 0) {
                char bytes_key[40];
                std::snprintf(bytes_key, sizeof bytes_key, "%s_bytes", key);
                write_value(e, proto, bytes_key, v * page, "bytes");
            }
        }
    }
}

}  // namespace

void write_sockstat_metrics(Exposition& e) noexcept {
    long page = io::sys().sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which must not become a huge unsigned factor.
    uint64_t bytes = page > 0 ? static_cast<uint64_t>(page) : 4096;
    write_file(e, "/proc/net/sockstat", bytes);
    write_file(e, "/proc/net/sockstat6", bytes);
}

}  // namespace tv
