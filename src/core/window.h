// The rate window: how every rate and share the library's queries give picks
// the reading it measures from.
//
// Each counter keeps its latest reading L and the reading B that L was
// measured from. A new reading N measures from L when L is at least a quarter
// second old, and then B = L, L = N. When L is younger, N measures from B and
// L stays: B lies at least a quarter second before L, so readers that arrive
// in quick succession (a sampler and a page, two threads of one host) all get
// rates over a sound window, and a host that samples regularly gets rates over
// its own interval. The first readings after initialisation measure from the
// priming reading, however young. A direct collector's caller chooses the
// window instead: its reading always measures from L over the seconds given.
#pragma once

#include <cstdint>
#include <cstring>

namespace tv {

constexpr int64_t kRateWindowNs = 250000000;

// Nanoseconds of the monotonic clock (through the system-call seam).
int64_t monotonic_ns() noexcept;

// How one reading is timed.
struct reading_clock {
    int64_t now_ns;
    // Above 0: a direct collector's caller chose the window (at most 0.001
    // keeps the counters as they are and gives no rates).
    double caller_elapsed;
    bool priming;  // the reading of initialisation: it becomes the only one kept
    // A direct caller's reading measures over its timeline since the counter
    // was read (else over the caller's elapsed seconds).
    bool spans_calls;
};

inline reading_clock rule_clock() noexcept {
    return reading_clock{monotonic_ns(), 0.0, false, false};
}
inline reading_clock priming_clock() noexcept {
    return reading_clock{monotonic_ns(), 0.0, true, false};
}
// A direct caller's reading, its rates over the caller's elapsed seconds.
reading_clock caller_clock(double elapsed) noexcept;
// One on a timeline of the caller's own that each call moves on by its
// elapsed seconds, so a counter not read at every call (a sleeping process's
// I/O) measures over all the calls since it was.
reading_clock caller_clock(double elapsed, int64_t* timeline_ns) noexcept;

// What a new reading measures from: counters of an earlier reading and the
// seconds since it, or no counters (a first reading, or one inside a direct
// caller's millisecond): then there are no rates.
struct window_from {
    const uint64_t* counters;
    double seconds;
};

// Two generations of an area's reading R, held in place: no allocation per
// reading.
template <class R>
struct reading_window {
    int64_t latest_ns = 0;  // 0: no reading yet
    int64_t base_ns = 0;    // 0: no base yet
    R latest{};
    R base{};

    bool known() const noexcept { return latest_ns != 0; }
    void forget() noexcept { latest_ns = base_ns = 0; }

    // Applies the rule to the reading `now`: the reading it measures from,
    // with the seconds since it, or null when there is none. The result stays
    // valid until the next step.
    const R* step(const reading_clock& clock, const R& now, double* seconds) noexcept {
        int64_t t = clock.now_ns != 0 ? clock.now_ns : 1;
        *seconds = 0.0;
        if (latest_ns == 0 || clock.priming) {
            latest = now;
            latest_ns = t;
            base_ns = 0;
            return nullptr;
        }
        if (clock.caller_elapsed > 0) {
            if (clock.caller_elapsed <= 0.001) return nullptr;
            advance(t, now);
            *seconds = clock.spans_calls ? seconds_since(t, base_ns) : clock.caller_elapsed;
            return &base;
        }
        if (t - latest_ns >= kRateWindowNs) advance(t, now);
        if (base_ns != 0) {
            *seconds = seconds_since(t, base_ns);
            return &base;
        }
        *seconds = seconds_since(t, latest_ns);
        return &latest;
    }

private:
    static double seconds_since(int64_t now, int64_t then) noexcept {
        double s = static_cast<double>(now - then) / 1e9;
        return s > 0.001 ? s : 0.001;
    }
    void advance(int64_t t, const R& now) noexcept {
        base = latest;
        base_ns = latest_ns;
        latest = now;
        latest_ns = t;
    }
};

template <int N>
struct counters {
    uint64_t v[N];
    uint64_t operator[](int k) const noexcept { return v[k]; }
};

// Two generations of N counters.
template <int N>
struct counter_window : reading_window<counters<N>> {
    window_from step(const reading_clock& clock, const uint64_t (&now)[N]) noexcept {
        // Below a latest reading that stays: the source was made anew, and
        // the new reading replaces both kept ones.
        bool stays = clock.caller_elapsed == 0 && this->known() &&
                     clock.now_ns - this->latest_ns < kRateWindowNs;
        for (int k = 0; stays && k < N; ++k)
            if (now[k] < this->latest.v[k]) {
                this->forget();
                break;
            }
        counters<N> c;
        std::memcpy(c.v, now, sizeof c.v);
        double seconds;
        const counters<N>* from = reading_window<counters<N>>::step(clock, c, &seconds);
        return {from ? from->v : nullptr, seconds};
    }
};

// The difference of one counter since the reading measured from; false when
// there is none or the counter went back (the source was made anew).
inline bool counter_diff(const window_from& from, int k, uint64_t now, uint64_t* diff) noexcept {
    if (!from.counters || now < from.counters[k]) return false;
    *diff = now - from.counters[k];
    return true;
}

}  // namespace tv
