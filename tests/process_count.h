// How many processes a test that makes them by the thousand makes: the
// valgrind run asks for a share of them (TELVAR_FAULT_SCALE, in percent), since
// every fork there costs milliseconds.
#pragma once

#include <cstdlib>

namespace tvtest {

inline int process_count(int normal) {
    const char* scale = std::getenv("TELVAR_FAULT_SCALE");
    int percent = scale ? std::atoi(scale) : 100;
    if (percent < 1) percent = 1;
    return normal * percent / 100 > 0 ? normal * percent / 100 : 1;
}

}  // namespace tvtest
