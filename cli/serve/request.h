// The request target as the client sent it, taken apart and checked before
// anything acts on it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace telvar_serve {

// More parameters than any route takes, with room for mistakes; beyond it a
// request is refused rather than parsed.
constexpr size_t k_max_query_params = 64;

struct target {
    std::string path;  // decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

// Splits "/path?a=1&b=x%20y" into its decoded path and parameters. Refuses
// (false, with one sentence in error) a target that does not start with '/',
// a bad or NUL percent-escape, control bytes, and too many parameters. '+'
// in the query stands for a space, as forms send it.
bool parse_target(const std::string& raw, target& out, std::string& error);

}  // namespace telvar_serve
