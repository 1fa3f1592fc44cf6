// The JSON queries of the library as /api/ routes, a view of the command's
// table of queries (queries.h): each with the query parameters that stand
// for its arguments, checked before the library sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace telvar_serve {

// One query parameter: a whole number within bounds, one word of a list
// (each word stands for a number), or a short text.
struct param_spec {
    enum kind_t { whole, choice, text } kind;
    const char* name;
    bool required;
    int64_t min, max, fallback;                            // whole
    std::vector<std::pair<const char*, int32_t>> words;   // choice (the first is the default)
    size_t max_length;                                     // text
};

// The values of one request's parameters, in the order the route lists them.
struct arguments {
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
    std::string key;  // canonical form: equal requests share one cached answer
};

// What of a route's answer depends on who asks (see viewer.h).
enum class rights_rule {
    machine,    // figures of the whole machine: the same for every client with rights
    processes,  // every object with a "pid" is a process, shown as the client may see it
    // About the process the "pid" argument names: for a client that sees it
    // (process_seen), or that may also read its private files, the ones
    // under /proc/PID/fd among them (process_files); 404 or 403 otherwise.
    process_seen,
    process_files,
};

struct route {
    const char* name;  // /api/<name>
    std::vector<param_spec> params;
    // Runs the query; the text belongs to the library (see telvar.h).
    std::function<const char*(const arguments&)> call;
    // "{}" from this query means the thing asked for does not exist (404).
    bool empty_means_missing;
    rights_rule rule = rights_rule::machine;
};

// Every JSON query of the header that answers GET /api/<name>.
const std::vector<route>& routes();
const route* find_route(const std::string& name);

// GET /metrics: its parameter names (telvar or node, default_names when not
// given) as the table has it. The server runs it with metrics_arguments.
route metrics_route(int32_t default_names);
// The arguments of the exposition in one format of telvar_metrics (the
// syntax the Accept header asks for and the names), keyed by that format.
arguments metrics_arguments(int32_t format);

// The cgroup that a request's process list is kept to; "" for none. The
// server checks it against the library's cgroup list before the route runs.
const std::string& cgroup_argument(const route& r, const arguments& a);

// Checks the request's parameters against the route: unknown, repeated,
// missing or out-of-range values give false with one sentence in error.
bool parse_arguments(const route& r, const std::vector<std::pair<std::string, std::string>>& query,
                     arguments& out, std::string& error);

}  // namespace telvar_serve
