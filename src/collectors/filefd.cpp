/*
 * Takes the first and third numbers of file-nr as gauges; a failed, empty or short reading writes
 * neither family.
 */
#include "collectors/filefd.h"

#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {

void write_filefd_metrics(Exposition& e) noexcept {
    char text[128];
    if (shared_read("/proc/sys/fs/file-nr", text, sizeof text) <= 0) return;
    // allocated, allocated but unused (always 0 since Linux 2.6), maximum
    const char* p = text;
    uint64_t allocated, unused, maximum;
    // Each scan moves p past its number, so unused is read just to reach maximum. All three must
    // parse before the first family is begun.
    if (!io::scan_u64(p, allocated) || !io::scan_u64(p, unused) || !io::scan_u64(p, maximum))
        return;
    e.family("telvar_filefd_allocated", "node_filefd_allocated", expo_type::gauge, nullptr,
             "File handles the kernel has allocated.");
    e.sample(allocated);
    e.family("telvar_filefd_maximum", "node_filefd_maximum", expo_type::gauge, nullptr,
             "The most file handles the kernel will allocate.");
    e.sample(maximum);
}

}  // namespace tv
