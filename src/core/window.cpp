#include "core/window.h"

#include <ctime>

#include "io/sys.h"

namespace tv {

int64_t monotonic_ns() noexcept {
    timespec t{};
    io::sys().clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace tv
