/*
 * Writes up to three gauges about SELinux: whether it is on, the mode set for boot and the mode in
 * force. The text of the enforce file serves twice, first as the sign that SELinux is on and then,
 * parsed as a number, as the current mode. When it is off, nothing follows the first gauge.
 */
#include "collectors/selinux.h"

#include <cstring>

#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// The mode the configuration asks for at boot: 1 enforcing, 0 permissive,
// -1 disabled; false without a SELINUX= line.
bool config_mode(int* mode) noexcept {
    io::LineReader file("/etc/selinux/config");
    if (!file.ok()) return false;
    char line[256];
    while (file.next(line, sizeof line)) {
        // The '=' in the prefix keeps SELINUXTYPE= from matching. The first SELINUX= line decides;
        // an unknown word there gives false and leaves *mode untouched.
        if (!io::starts_with(line, "SELINUX=")) continue;
        const char* v = line + 8;
        // The value ends at a blank, a line end or '#': "permissive # note" gives n = 10.
        size_t n = std::strcspn(v, " \t\r\n#");
        auto is = [&](const char* word) {
            return n == std::strlen(word) && std::strncmp(v, word, n) == 0;
        };
        if (is("enforcing")) *mode = 1;
        else if (is("permissive")) *mode = 0;
        else if (is("disabled")) *mode = -1;
        else return false;
        return true;
    }
    return false;
}

}  // namespace

void write_selinux_metrics(Exposition& e) noexcept {
    // The enforce file exists only where the SELinux file system is mounted.
    char text[32];
    bool enabled = io::read_file("/sys/fs/selinux/enforce", text, sizeof text) > 0;
    e.family("telvar_selinux_enabled", "node_selinux_enabled", expo_type::gauge, nullptr,
             "1 when SELinux is enabled.");
    e.sample(uint64_t{enabled ? 1u : 0u});
    if (!enabled) return;
    int mode;
    if (config_mode(&mode)) {
        e.family("telvar_selinux_config_mode", "node_selinux_config_mode", expo_type::gauge,
                 nullptr,
                 "The mode SELinux is configured to start in: 1 enforcing, 0 permissive, -1 disabled.");
        e.sample(static_cast<double>(mode));
    }
    const char* p = text;
    int64_t current;
    if (!io::scan_i64(p, current)) return;
    e.family("telvar_selinux_current_mode", "node_selinux_current_mode", expo_type::gauge, nullptr,
             "SELinux's mode: 1 enforcing, 0 permissive.");
    e.sample(static_cast<double>(current));
}

}  // namespace tv
