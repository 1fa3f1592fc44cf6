#include "collectors/entropy.h"

#include <cstring>

#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

bool read_number(const char* path, uint64_t* out) noexcept {
    char text[64];
    if (shared_read(path, text, sizeof text) <= 0) return false;
    const char* p = text;
    return io::scan_u64(p, *out);
}

// The pool's size is fixed in the kernel (the file is read-only): read once,
// again only under another file root (tests).
struct pool_size {
    bool known;
    uint64_t bits;
    char root[512];
};
pool_size s_pool;

bool read_pool_size(uint64_t* out) noexcept {
    if (!s_pool.known || std::strcmp(s_pool.root, io::root()) != 0) {
        s_pool.known = read_number("/proc/sys/kernel/random/poolsize", &s_pool.bits);
        io::copy_text(s_pool.root, sizeof s_pool.root, io::root());
    }
    *out = s_pool.bits;
    return s_pool.known;
}

}  // namespace

void write_entropy_metrics(Exposition& e) noexcept {
    uint64_t v;
    if (read_number("/proc/sys/kernel/random/entropy_avail", &v)) {
        // Bits, as the kernel counts them (telvar's name leaves the unit to
        // the help: Prometheus' names know bytes only).
        e.family("telvar_entropy_available", "node_entropy_available_bits", expo_type::gauge,
                 nullptr, "Bits of entropy the kernel's random pool holds.");
        e.sample(v);
    }
    if (read_pool_size(&v)) {
        e.family("telvar_entropy_pool_size", "node_entropy_pool_size_bits", expo_type::gauge,
                 nullptr, "Size of the kernel's random pool in bits.");
        e.sample(v);
    }
}

}  // namespace tv
