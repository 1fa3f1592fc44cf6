#include "collectors/entropy.h"

#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

bool read_number(const char* path, uint64_t* out) noexcept {
    char text[64];
    if (io::read_file(path, text, sizeof text) <= 0) return false;
    const char* p = text;
    return io::scan_u64(p, *out);
}

}  // namespace

void write_entropy_metrics(Exposition& e) noexcept {
    uint64_t v;
    if (read_number("/proc/sys/kernel/random/entropy_avail", &v)) {
        e.family("telvar_entropy_available_bits", "node_entropy_available_bits", expo_type::gauge,
                 "bits", "Bits of entropy the kernel's random pool holds.");
        e.sample(v);
    }
    if (read_number("/proc/sys/kernel/random/poolsize", &v)) {
        e.family("telvar_entropy_pool_size_bits", "node_entropy_pool_size_bits", expo_type::gauge,
                 "bits", "Size of the kernel's random pool in bits.");
        e.sample(v);
    }
}

}  // namespace tv
