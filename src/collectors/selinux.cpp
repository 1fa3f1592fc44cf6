#include "collectors/selinux.h"

#include "io/parse.h"
#include "io/reader.h"

namespace tv {

void write_selinux_metrics(Exposition& e) noexcept {
    // The enforce file exists only where the SELinux file system is mounted.
    char text[32];
    bool enabled = io::read_file("/sys/fs/selinux/enforce", text, sizeof text) > 0;
    e.family("telvar_selinux_enabled", "node_selinux_enabled", expo_type::gauge, nullptr,
             "1 when SELinux is enabled.");
    e.sample(uint64_t{enabled ? 1u : 0u});
    if (!enabled) return;
    const char* p = text;
    int64_t mode;
    if (!io::scan_i64(p, mode)) return;
    e.family("telvar_selinux_current_mode", "node_selinux_current_mode", expo_type::gauge, nullptr,
             "SELinux's mode: 1 enforcing, 0 permissive.");
    e.sample(static_cast<double>(mode));
}

}  // namespace tv
