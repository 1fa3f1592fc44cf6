/*
 * Stamps readings with monotonic time, or with a caller's timeline that starts at the clock and
 * then advances by the elapsed seconds given.
 */
#include "core/window.h"

#include <ctime>

#include "io/sys.h"

namespace tv {

int64_t monotonic_ns() noexcept {
    timespec t{};
    io::sys().clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

reading_clock caller_clock(double elapsed, int64_t* timeline_ns) noexcept {
    if (*timeline_ns == 0) *timeline_ns = monotonic_ns();
    // Not a number, or beyond any machine's life: the floor, no rates.
    bool sane = elapsed > 0 && elapsed < 1e9;
    *timeline_ns += sane ? static_cast<int64_t>(elapsed * 1e9 + 0.5) : 0;
    // 1e-9 is above 0 yet within step's 0.001 limit, so a known counter stays unchanged and gives
    // no rates.
    return reading_clock{*timeline_ns, sane ? elapsed : 1e-9, false, true};
}

reading_clock caller_clock(double elapsed) noexcept {
    return reading_clock{monotonic_ns(), elapsed > 0 ? elapsed : 1e-9, false, false};
}

}  // namespace tv
