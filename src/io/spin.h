// A short wait, awake, for work another thread is about to finish: waking a
// sleeping thread on an idle machine takes longer than most such waits.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace tv::io {

inline int64_t monotonic_ns() noexcept {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Spins until done() or budget_ns have passed, giving way now and then to a
// thread that shares the CPU; done()'s last answer.
template <class Done>
bool spin_until(Done done, int64_t budget_ns) noexcept {
    const int64_t until = monotonic_ns() + budget_ns;
    for (unsigned k = 0;; ++k) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((k & 63) == 63) {
            if (monotonic_ns() > until) return done();
            sched_yield();
        }
    }
}

}  // namespace tv::io
