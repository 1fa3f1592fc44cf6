// The areas that keep something between calls (previous readings, heap
// tables, a loaded library): what telvar_init primes and telvar_cleanup
// releases.
#pragma once

namespace tv {

// Per-area hooks, called under the library mutex: prime takes the first
// reading at initialisation (so the first query already has rates), release
// drops previous readings and heap tables at cleanup. Either may be null.
struct area_hooks {
    void (*prime)() noexcept;
    void (*release)() noexcept;
};
void prime_added_areas() noexcept;
void release_added_areas() noexcept;

}  // namespace tv
