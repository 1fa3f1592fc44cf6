// A value the machine may not have: the one vocabulary of the collectors for
// a figure that is written as null when absent.
#pragma once

#include <cstdint>

namespace tv {

template <class T>
struct optional_value {
    T v{};
    bool has = false;

    void set(T x) noexcept {
        v = x;
        has = true;
    }
};

using opt_u64 = optional_value<uint64_t>;
using opt_i64 = optional_value<int64_t>;
using opt_f64 = optional_value<double>;

}  // namespace tv
