/*
 * Turns the command's table of queries into the list of /api/ routes, and a request's parameters
 * into the arguments a route runs with. Each served argument becomes a param_spec, parse_arguments
 * stores its value under the same index, and the route's call reads it back by position, so the
 * order of the table matters throughout. The calls capture references to the table's queries,
 * which must therefore outlive the routes. They also use state shared by the whole process, a
 * library setting and a static string, so a caller holds one lock from the call until the text is
 * copied.
 */
#include "routes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cgroup_filter.h"
#include "queries.h"
#include "telvar.h"

namespace telvar_serve {
namespace {

using telvar_cli::argument;
using telvar_cli::argument_kind;
using telvar_cli::empty_answer;
using telvar_cli::query;

// A parameter for each argument of the query, with the bounds a request
// may ask for: counts beyond the rings or the machine only cost work, so
// they are refused rather than clamped in silence.
param_spec param_of(const argument& a) {
    param_spec p{param_spec::whole, a.name, a.required, 0, 0, 0, {}, 0};
    switch (a.kind) {
        case argument_kind::whole:
            p.min = a.served_min;
            p.max = a.served_max;
            p.fallback = a.fallback;
            break;
        case argument_kind::choice:
            p.kind = param_spec::choice;
            // The default first.
            for (const telvar_cli::word& w : a.words) {
                // parse_arguments takes the front word when the parameter is absent, so order
                // carries the default: words a=0, b=1, c=2 with fallback 1 become b, a, c.
                if (w.code == a.fallback) p.words.insert(p.words.begin(), {w.name, w.code});
                else p.words.emplace_back(w.name, w.code);
            }
            break;
        case argument_kind::text:
            p.kind = param_spec::text;
            p.max_length = a.max_length;
            break;
    }
    return p;
}

// Narrows without a check, relying on parse_one having held the number to the served bounds.
int32_t num(const arguments& a, size_t i) { return static_cast<int32_t>(a.numbers[i]); }

// The library's filter is one setting for every list query: set for this
// call only, so the next request (or the sampler) sees every process again.
const char* filtered(const std::string& filter, const query& q, const std::vector<int64_t>& numbers) {
    telvar_set_process_filter(filter.c_str());
    const char* text = q.call(numbers);
    telvar_set_process_filter("");
    return text;
}

// Parameters of the processes route, in the table's order.
enum { k_limit, k_sort, k_filter, k_cgroup };

const char* processes(const query& q, const arguments& a) {
    const std::string& cgroup = a.texts[k_cgroup];
    // Kept to a cgroup, the list is cut to the limit only after that.
    std::vector<int64_t> numbers = a.numbers;
    // With a limit of 10, the first ten processes of the machine might include none from the
    // cgroup, so the query runs with 0 here and the cut comes afterwards.
    if (!cgroup.empty()) numbers[k_limit] = 0;
    const char* text = filtered(a.texts[k_filter], q, numbers);
    if (cgroup.empty()) return text;
    // Like the library's texts, valid until the next call: the sampler
    // makes one call at a time and copies the answer.
    static std::string kept;
    // The limit comes from the request's arguments, since the local copy now holds 0.
    kept = processes_in_cgroup(text, cgroup, num(a, k_limit));
    return kept.c_str();
}

// What of a route's answer depends on who asks: the server's own rule for
// each query about processes.
rights_rule rule_of(const std::string& name) {
    if (name == "snapshot" || name == "processes" || name == "process_tree" ||
        name == "process" || name == "connections") {
        return rights_rule::processes;
    }
    if (name == "cgroup" || name == "threads") return rights_rule::process_seen;
    if (name == "open_files") return rights_rule::process_files;
    // A name not listed above counts as machine-wide, the same for every client with rights, so a
    // new query about processes needs its name added here.
    return rights_rule::machine;
}

route route_of(const query& q) {
    route r{q.name, {}, nullptr, q.empty == empty_answer::missing, rule_of(q.name)};
    for (const argument& a : q.arguments) {
        if (!a.unserved) r.params.push_back(param_of(a));
    }
    const std::string name = q.name;
    if (name == "processes") {
        r.call = [&q](const arguments& a) { return processes(q, a); };
    } else if (name == "process_tree") {
        // Index 1 is the filter's place among this route's parameters; texts has a slot for each
        // parameter, not just for the text ones.
        r.call = [&q](const arguments& a) { return filtered(a.texts[1], q, a.numbers); };
    } else {
        r.call = [&q](const arguments& a) { return q.call(a.numbers); };
    }
    return r;
}

std::vector<route> build() {
    std::vector<route> list;
    for (const query& q : telvar_cli::queries()) {
        if (q.route.rfind("/api/", 0) == 0) list.push_back(route_of(q));
    }
    return list;
}

bool parse_whole(const std::string& text, int64_t& value) {
    // The longest 64-bit value, -9223372036854775808, has 20 characters.
    if (text.empty() || text.size() > 20) return false;
    // strtoll would also accept leading blanks and a plus sign; this keeps them out. A lone minus
    // passes here but fails below, where the end pointer has not moved.
    if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number. Twenty nines pass the length check and are caught this way.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

std::string words_of(const param_spec& p) {
    std::string list;
    for (const auto& w : p.words) list += (list.empty() ? "" : ", ") + std::string(w.first);
    return list;
}

bool parse_one(const param_spec& p, const std::string& value, int64_t& number, std::string& text_out,
               std::string& error) {
    const std::string name = p.name;
    switch (p.kind) {
        case param_spec::whole:
            if (!parse_whole(value, number)) {
                error = "parameter '" + name + "' is not a whole number";
                return false;
            }
            if (number < p.min || number > p.max) {
                error = "parameter '" + name + "' is out of range (" + std::to_string(p.min) +
                        " to " + std::to_string(p.max) + ")";
                return false;
            }
            return true;
        case param_spec::choice:
            for (const auto& w : p.words) {
                if (value == w.first) {
                    number = w.second;
                    return true;
                }
            }
            error = "parameter '" + name + "' must be one of: " + words_of(p);
            return false;
        case param_spec::text:
            if (value.size() > p.max_length) {
                error = "parameter '" + name + "' is longer than " +
                        std::to_string(p.max_length) + " bytes";
                return false;
            }
            text_out = value;
            return true;
    }
    return false;
}

}  // namespace

const std::vector<route>& routes() {
    // Built on first use and not changed afterwards, so the pointers find_route gives out stay
    // valid.
    static const std::vector<route> list = build();
    return list;
}

route metrics_route(int32_t default_names) {
    const query& q = *telvar_cli::find_query("metrics");
    route r{"metrics", {}, nullptr, false, rights_rule::machine};
    for (const argument& a : q.arguments) {
        if (a.unserved) continue;
        argument served = a;
        // Replaced before param_of runs, because param_of uses the fallback to decide which word
        // goes first.
        if (std::strcmp(a.name, "names") == 0) served.fallback = default_names;
        r.params.push_back(param_of(served));
    }
    r.call = [&q](const arguments& a) {
        const int64_t format = a.numbers[0];
        // metrics_arguments packs both choices into one number; the masks split it into the two
        // arguments the query takes, each 0 or its flag. The numbers here do not line up with the
        // route's params.
        return q.call({format & METRICS_OPENMETRICS, format & METRICS_NODE_NAMES});
    };
    return r;
}

arguments metrics_arguments(int32_t format) {
    arguments a;
    a.numbers = {format};
    a.key = "metrics\n" + std::to_string(format);
    return a;
}

const std::string& cgroup_argument(const route& r, const arguments& a) {
    static const std::string none;
    // The reference points into the request's arguments, so it lasts no longer than they do.
    return std::string(r.name) == "processes" ? a.texts[k_cgroup] : none;
}

const route* find_route(const std::string& name) {
    for (const route& r : routes()) {
        if (name == r.name) return &r;
    }
    return nullptr;
}

bool parse_arguments(const route& r, const std::vector<std::pair<std::string, std::string>>& query,
                     arguments& out, std::string& error) {
    const size_t n = r.params.size();
    // Both vectors get a slot for every parameter whatever its kind: a text leaves 0 in numbers,
    // and a number leaves an empty string in texts.
    out.numbers.assign(n, 0);
    out.texts.assign(n, std::string());
    std::vector<bool> seen(n, false);
    for (const auto& [name, value] : query) {
        if (name == "token") continue;  // the access token, checked before any route
        size_t i = 0;
        while (i < n && name != r.params[i].name) ++i;
        if (i == n) {
            error = "unknown parameter '" + name + "'";
            return false;
        }
        if (seen[i]) {
            error = "parameter '" + name + "' given twice";
            return false;
        }
        seen[i] = true;
        if (!parse_one(r.params[i], value, out.numbers[i], out.texts[i], error)) return false;
    }
    // The key is built from the values after defaults are filled in, so leaving out a parameter
    // and giving its default share one cached answer. A whole number 10 followed by the text ab
    // adds "\n10:0:" and "\n0:2:ab" to the name. Without parameters the key is the bare name,
    // under which the sampler's take_round stores its answers.
    out.key = r.name;
    for (size_t i = 0; i < n; ++i) {
        const param_spec& p = r.params[i];
        if (!seen[i]) {
            if (p.required) {
                error = "parameter '" + std::string(p.name) + "' is required";
                return false;
            }
            if (p.kind == param_spec::whole) out.numbers[i] = p.fallback;
            if (p.kind == param_spec::choice) out.numbers[i] = p.words.front().second;
        }
        // Lengths keep texts apart from each other and from the numbers.
        out.key += '\n' + std::to_string(out.numbers[i]) + ':' + std::to_string(out.texts[i].size()) +
                   ':' + out.texts[i];
    }
    return true;
}

}  // namespace telvar_serve
