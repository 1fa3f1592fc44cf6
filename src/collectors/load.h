#pragma once

namespace tv {

// The first reading of the CPU counters at initialisation, and their release.
void load_prime() noexcept;
void load_release() noexcept;

}  // namespace tv
