// The library's queries, each declared once: its name, its C function, its
// arguments (ranges, defaults, word choices), what an empty answer means and
// its route. The command's subcommands and the server's routes are views of
// this table; the Python and Node hosts are held against it by their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telvar.h"

namespace telvar_cli {

// One word of a choice and the library's number for it. The hosts spell a
// few words otherwise (host_name), as their users expect there.
struct word {
    const char* name;
    int32_t code;
    const char* host_name = nullptr;  // nullptr: the same as name

    const char* for_hosts() const { return host_name ? host_name : name; }
};

enum class argument_kind { whole, choice, text };

struct argument {
    const char* name;    // the route's parameter and the hosts' keyword
    const char* option;  // the command's spelling: "--limit", or "PID" for a positional
    argument_kind kind;
    bool required = false;
    // A whole number: the range a host passes to the library (the C
    // argument's, where the library itself answers for the rest) and the
    // narrower one a request over HTTP may ask (beyond it a request only
    // costs work or names nothing). Every door takes at least the second.
    int64_t min = 0, max = 0;
    int64_t served_min = 0, served_max = 0;
    // The default: the number of a whole, the code of a choice.
    int64_t fallback = 0;
    std::vector<word> words = {};  // a choice; the first is its default
    size_t max_length = 0;         // a text, in bytes
    // Taken by the server only (a route's own filter), not by the library's
    // call, the command or the hosts.
    bool served_only = false;
    // Not a parameter of the route: the server chooses it otherwise (the
    // metrics format from the Accept header).
    bool unserved = false;
};

// What "{}" from a query means.
enum class empty_answer {
    document,  // nothing special: an object like any other
    missing,   // the thing asked for does not exist: a message says why
};

struct query {
    const char* name;      // "processes", "process_tree": the route's name too
    const char* function;  // "telvar_processes"
    std::vector<argument> arguments;
    // Calls the library with one number per argument, in their order (a
    // text's slot is 0); the text belongs to the library (see telvar.h).
    const char* (*call)(const std::vector<int64_t>& numbers);
    empty_answer empty = empty_answer::document;
    std::string route;  // "/api/processes" ("/api/<name>" unless the row says)
};

// Bounds the table shares with the server.
constexpr int64_t k_max_served_count = TELVAR_HISTORY_LEN;  // the library's rings
constexpr int64_t k_max_served_limit = 1000000;
constexpr int64_t k_max_served_pid = 4194304;  // the kernel's ceiling for pid_max
// The library keeps 127 bytes of a filter; a longer one would be cut short.
constexpr size_t k_max_filter_bytes = 127;
// The longest cgroup path taken: the library's own bound on one.
constexpr size_t k_max_cgroup_path = 4095;

// Every query of the header, in its order.
const std::vector<query>& queries();
// The query of that name; nullptr when none.
const query* find_query(const std::string& name);
// The argument of that name of q; nullptr when none.
const argument* find_argument(const query& q, const std::string& name);

// The table as JSON: each query with its function, arguments, empty answer
// and route, for the hosts' tests.
std::string queries_json();

}  // namespace telvar_cli
