/*
 * Asks the kernel for the clock's state with one adjtimex call, converts the answer to seconds,
 * ratios and plain numbers, and writes each figure as a family with one sample. A constant table
 * holds the names, types, units and help texts, and an array computed on each call holds the
 * values. The two are matched by position alone, so a figure added, removed or moved in one needs
 * the same change in the other. When the call fails, no family is written.
 */
#include "collectors/timex.h"

#include <sys/timex.h>

#include "io/sys.h"

namespace tv {
namespace {

// Frequencies come in parts per million with a 16-bit binary fraction.
constexpr double kScaledPpm = 65536.0 * 1e6;

// What a family needs besides its value; unit is null for figures that are ratios, counts or
// status words.
struct timex_family {
    const char* telvar_name;
    const char* node_name;
    expo_type type;
    const char* unit;
    const char* help;
};

// In the order of the figures computed below.
const timex_family kFamilies[] = {
    {"telvar_timex_offset_seconds", "node_timex_offset_seconds", expo_type::gauge, "seconds",
     "Time offset between the local clock and its reference."},
    {"telvar_timex_frequency_adjustment_ratio", "node_timex_frequency_adjustment_ratio",
     expo_type::gauge, nullptr, "Local clock frequency adjustment, as a ratio."},
    {"telvar_timex_maxerror_seconds", "node_timex_maxerror_seconds", expo_type::gauge, "seconds",
     "Maximum error of the clock."},
    {"telvar_timex_estimated_error_seconds", "node_timex_estimated_error_seconds", expo_type::gauge,
     "seconds", "Estimated error of the clock."},
    {"telvar_timex_status", "node_timex_status", expo_type::gauge, nullptr,
     "The clock's status word."},
    {"telvar_timex_loop_time_constant", "node_timex_loop_time_constant", expo_type::gauge, nullptr,
     "Phase-locked loop time constant."},
    {"telvar_timex_tick_seconds", "node_timex_tick_seconds", expo_type::gauge, "seconds",
     "Seconds between clock ticks."},
    {"telvar_timex_pps_frequency_hertz", "node_timex_pps_frequency_hertz", expo_type::gauge,
     "hertz", "Pulse-per-second frequency."},
    {"telvar_timex_pps_jitter_seconds", "node_timex_pps_jitter_seconds", expo_type::gauge,
     "seconds", "Pulse-per-second jitter."},
    {"telvar_timex_pps_shift_seconds", "node_timex_pps_shift_seconds", expo_type::gauge, "seconds",
     "Pulse-per-second interval duration (log2 of seconds)."},
    {"telvar_timex_pps_stability_hertz", "node_timex_pps_stability_hertz", expo_type::gauge,
     "hertz", "Pulse-per-second stability, the average of recent frequency changes."},
    {"telvar_timex_pps_jitter", "node_timex_pps_jitter", expo_type::counter, nullptr,
     "Pulse-per-second jitter limit exceeded."},
    {"telvar_timex_pps_calibration", "node_timex_pps_calibration", expo_type::counter, nullptr,
     "Pulse-per-second calibration intervals."},
    {"telvar_timex_pps_error", "node_timex_pps_error", expo_type::counter, nullptr,
     "Pulse-per-second calibration errors."},
    {"telvar_timex_pps_stability_exceeded", "node_timex_pps_stability_exceeded", expo_type::counter,
     nullptr, "Pulse-per-second stability limit exceeded."},
    {"telvar_timex_tai_offset_seconds", "node_timex_tai_offset_seconds", expo_type::gauge,
     "seconds", "International Atomic Time offset."},
    {"telvar_timex_sync_status", "node_timex_sync_status", expo_type::gauge, nullptr,
     "1 when the clock is synchronised to a reliable server."},
};
// Taken from the table, so that a value array with more figures than rows does not compile. One
// with fewer does compile, and its last families would read 0.
constexpr int kCount = sizeof kFamilies / sizeof kFamilies[0];

}  // namespace

void write_timex_metrics(Exposition& e) noexcept {
    // All zero, so modes is 0 too: adjtimex then changes nothing and needs no privilege.
    struct timex t = {};
    int state = io::sys().adjtimex(&t);
    // The result is the clock's state, not just success. TIME_ERROR is positive and passes here,
    // to become a sync_status of 0 below.
    if (state < 0) return;
    // Offsets and jitter are in nanoseconds when the kernel says so.
    double sub = (t.status & STA_NANO) ? 1e9 : 1e6;
    // An offset of 1500 is 0.0000015 s with STA_NANO set and 0.0015 s without. The error bounds
    // and the tick are in microseconds either way, so a tick of 10000 is 0.01 s. A freq of 65536
    // is one part per million and gives a ratio of 1.000001.
    const double v[kCount] = {
        static_cast<double>(t.offset) / sub,
        1.0 + static_cast<double>(t.freq) / kScaledPpm,
        static_cast<double>(t.maxerror) / 1e6,
        static_cast<double>(t.esterror) / 1e6,
        static_cast<double>(t.status),
        static_cast<double>(t.constant),
        static_cast<double>(t.tick) / 1e6,
        static_cast<double>(t.ppsfreq) / kScaledPpm,
        static_cast<double>(t.jitter) / sub,
        static_cast<double>(t.shift),
        static_cast<double>(t.stabil) / kScaledPpm,
        static_cast<double>(t.jitcnt),
        static_cast<double>(t.calcnt),
        static_cast<double>(t.errcnt),
        static_cast<double>(t.stbcnt),
        static_cast<double>(t.tai),
        state != TIME_ERROR ? 1.0 : 0.0,
    };
    for (int i = 0; i < kCount; ++i) {
        const timex_family& f = kFamilies[i];
        e.family(f.telvar_name, f.node_name, f.type, f.unit, f.help);
        e.sample(v[i]);
    }
}

}  // namespace tv
