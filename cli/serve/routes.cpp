#include "routes.h"

#include <cerrno>
#include <cstdlib>

#include "cgroup_filter.h"
#include "telvar.h"

namespace telvar_serve {
namespace {

// Bounds a request may ask for: counts beyond the rings or the machine only
// cost work, so they are refused rather than clamped in silence.
constexpr int64_t k_max_count = TELVAR_HISTORY_LEN;
constexpr int64_t k_max_limit = 1000000;
constexpr int64_t k_max_pid = 4194304;  // the kernel's ceiling for pid_max
// The library keeps 127 bytes of a filter; a longer one would be cut short.
constexpr size_t k_max_filter = 127;

param_spec whole(const char* name, int64_t min, int64_t max, int64_t fallback) {
    return {param_spec::whole, name, false, min, max, fallback, {}, 0};
}

param_spec required_whole(const char* name, int64_t min, int64_t max) {
    return {param_spec::whole, name, true, min, max, 0, {}, 0};
}

param_spec choice(const char* name, bool required,
                  std::vector<std::pair<const char*, int32_t>> words) {
    return {param_spec::choice, name, required, 0, 0, 0, std::move(words), 0};
}

param_spec text(const char* name, size_t max_length) {
    return {param_spec::text, name, false, 0, 0, 0, {}, max_length};
}

const std::vector<std::pair<const char*, int32_t>> k_process_sorts = {
    {"cpu", 0}, {"memory", 1}, {"pid", 2}, {"name", 3}};

const std::vector<std::pair<const char*, int32_t>> k_cgroup_sorts = {
    {"cpu", 0}, {"memory", 1}, {"io", 2}, {"path", 3}};

const std::vector<std::pair<const char*, int32_t>> k_history_metrics = {
    {"cpu", HISTORY_CPU_USAGE},       {"memory", HISTORY_MEMORY_PERCENT},
    {"net-down", HISTORY_NET_DOWN},   {"net-up", HISTORY_NET_UP},
    {"disk-read", HISTORY_DISK_READ}, {"disk-write", HISTORY_DISK_WRITE},
    {"gpu", HISTORY_GPU_USAGE},       {"cpu-temp", HISTORY_CPU_TEMPERATURE},
};

int32_t num(const arguments& a, size_t i) { return static_cast<int32_t>(a.numbers[i]); }

// The library's filter is one setting for every list query: set for this
// call only, so the next request (or the sampler) sees every process again.
const char* filtered(const std::string& filter, const char* (*query)(int32_t, int32_t),
                     int32_t a, int32_t b) {
    telvar_set_process_filter(filter.c_str());
    const char* text = query(a, b);
    telvar_set_process_filter("");
    return text;
}

// Parameters of the processes route, in its order.
enum { k_limit, k_sort, k_filter, k_cgroup };

const char* processes(const arguments& a) {
    const std::string& cgroup = a.texts[k_cgroup];
    // Kept to a cgroup, the list is cut to the limit only after that.
    const char* text = filtered(
        a.texts[k_filter], [](int32_t limit, int32_t sort) { return telvar_processes(limit, sort); },
        cgroup.empty() ? num(a, k_limit) : 0, num(a, k_sort));
    if (cgroup.empty()) return text;
    // Like the library's texts, valid until the next call: the sampler
    // makes one call at a time and copies the answer.
    static std::string kept;
    kept = processes_in_cgroup(text, cgroup, num(a, k_limit));
    return kept.c_str();
}

const char* process_tree(const arguments& a) {
    return filtered(
        a.texts[1], [](int32_t limit, int32_t) { return telvar_process_tree(limit); }, num(a, 0),
        0);
}

bool parse_whole(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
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
    static const std::vector<route> list = {
        {"snapshot", {}, [](const arguments&) { return telvar_snapshot(); }, false,
         rights_rule::processes},
        {"cpu", {}, [](const arguments&) { return telvar_cpu(); }, false},
        {"memory", {}, [](const arguments&) { return telvar_memory(); }, false},
        {"disks", {}, [](const arguments&) { return telvar_disks(); }, false},
        {"network", {}, [](const arguments&) { return telvar_network(); }, false},
        {"gpu", {}, [](const arguments&) { return telvar_gpu(); }, false},
        {"system", {}, [](const arguments&) { return telvar_system(); }, false},
        {"battery", {}, [](const arguments&) { return telvar_battery(); }, false},
        {"processes",
         {whole("limit", 0, k_max_limit, 0), choice("sort", false, k_process_sorts),
          text("filter", k_max_filter), text("cgroup", k_max_cgroup_path)},
         processes,
         false,
         rights_rule::processes},
        {"process_tree",
         {whole("limit", 0, k_max_limit, 0), text("filter", k_max_filter)},
         process_tree,
         false,
         rights_rule::processes},
        {"history",
         {choice("metric", true, k_history_metrics), whole("count", 1, k_max_count, k_max_count)},
         [](const arguments& a) { return telvar_history(num(a, 0), num(a, 1)); },
         false},
        {"load", {}, [](const arguments&) { return telvar_load(); }, false},
        {"memory_detail", {}, [](const arguments&) { return telvar_memory_detail(); }, false},
        {"sensors", {}, [](const arguments&) { return telvar_sensors(); }, false},
        {"interfaces", {}, [](const arguments&) { return telvar_interfaces(); }, false},
        {"filesystems", {}, [](const arguments&) { return telvar_filesystems(); }, false},
        {"block_devices", {}, [](const arguments&) { return telvar_block_devices(); }, false},
        {"process",
         {required_whole("pid", 1, k_max_pid)},
         [](const arguments& a) { return telvar_process(num(a, 0)); },
         true,
         rights_rule::processes},
        {"cgroup",
         {whole("pid", 0, k_max_pid, 0)},
         [](const arguments& a) { return telvar_cgroup(num(a, 0)); },
         true,
         rights_rule::process_seen},
        {"cgroups",
         {whole("limit", 0, k_max_limit, 0), choice("sort", false, k_cgroup_sorts)},
         [](const arguments& a) { return telvar_cgroups(num(a, 0), num(a, 1)); },
         false},
        {"connections", {}, [](const arguments&) { return telvar_connections(); }, false,
         rights_rule::processes},
        {"threads",
         {required_whole("pid", 1, k_max_pid)},
         [](const arguments& a) { return telvar_threads(num(a, 0)); },
         true,
         rights_rule::process_seen},
        {"open_files",
         {required_whole("pid", 1, k_max_pid)},
         [](const arguments& a) { return telvar_open_files(num(a, 0)); },
         true,
         rights_rule::process_files},
        {"cpu_core_history",
         {whole("count", 1, k_max_count, k_max_count)},
         [](const arguments& a) { return telvar_cpu_core_history(num(a, 0)); },
         false},
    };
    return list;
}

const std::string& cgroup_argument(const route& r, const arguments& a) {
    static const std::string none;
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
