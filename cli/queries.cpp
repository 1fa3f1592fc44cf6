#include "queries.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "telvar.h"

namespace telvar_cli {
namespace {

int32_t n32(const std::vector<int64_t>& numbers, size_t i) {
    return static_cast<int32_t>(numbers[i]);
}

argument limit() {
    return {.name = "limit",
            .option = "--limit",
            .kind = argument_kind::whole,
            .min = 0,
            .max = INT32_MAX,
            .served_min = 0,
            .served_max = k_max_served_limit};
}

argument sort(std::vector<word> words) {
    return {.name = "sort",
            .option = "--sort",
            .kind = argument_kind::choice,
            .fallback = words.front().code,
            .words = std::move(words)};
}

// A pid the library looks up: any int32 reaches it, which answers "No such
// process" for one that names none; a request names a real one or 0.
argument pid(bool required, int64_t least_served) {
    return {.name = "pid",
            .option = "PID",
            .kind = argument_kind::whole,
            .required = required,
            .min = INT32_MIN,
            .max = INT32_MAX,
            .served_min = least_served,
            .served_max = k_max_served_pid};
}

argument count() {
    return {.name = "count",
            .option = "--count",
            .kind = argument_kind::whole,
            .min = 1,
            .max = INT32_MAX,
            .served_min = 1,
            .served_max = k_max_served_count,
            .fallback = k_max_served_count};
}

argument filter() {
    return {.name = "filter",
            .option = "--filter",
            .kind = argument_kind::text,
            .max_length = k_max_filter_bytes};
}

const std::vector<word> k_process_sorts = {{"cpu", PROCESS_SORT_CPU},
                                           {"memory", PROCESS_SORT_MEMORY},
                                           {"pid", PROCESS_SORT_PID},
                                           {"name", PROCESS_SORT_NAME}};

const std::vector<word> k_cgroup_sorts = {{"cpu", CGROUP_SORT_CPU},
                                          {"memory", CGROUP_SORT_MEMORY},
                                          {"io", CGROUP_SORT_IO},
                                          {"path", CGROUP_SORT_PATH}};

const std::vector<word> k_history_metrics = {
    {"cpu", HISTORY_CPU_USAGE},       {"memory", HISTORY_MEMORY_PERCENT},
    {"net-down", HISTORY_NET_DOWN},   {"net-up", HISTORY_NET_UP},
    {"disk-read", HISTORY_DISK_READ}, {"disk-write", HISTORY_DISK_WRITE},
    {"gpu", HISTORY_GPU_USAGE},       {"cpu-temp", HISTORY_CPU_TEMPERATURE},
};

// The command says "text" as promtool does; the hosts "prometheus".
const std::vector<word> k_metrics_formats = {{"text", METRICS_TEXT, "prometheus"},
                                             {"openmetrics", METRICS_OPENMETRICS}};

const std::vector<word> k_metrics_names = {{"telvar", 0}, {"node", METRICS_NODE_NAMES}};

template <const char* (*F)()>
const char* plain(const std::vector<int64_t>&) {
    return F();
}

std::vector<query> build() {
    std::vector<query> list = {
        {.name = "snapshot", .function = "telvar_snapshot", .call = plain<telvar_snapshot>},
        {.name = "cpu", .function = "telvar_cpu", .call = plain<telvar_cpu>},
        {.name = "memory", .function = "telvar_memory", .call = plain<telvar_memory>},
        {.name = "disks", .function = "telvar_disks", .call = plain<telvar_disks>},
        {.name = "network", .function = "telvar_network", .call = plain<telvar_network>},
        {.name = "gpu", .function = "telvar_gpu", .call = plain<telvar_gpu>},
        {.name = "system", .function = "telvar_system", .call = plain<telvar_system>},
        {.name = "battery", .function = "telvar_battery", .call = plain<telvar_battery>},
        {.name = "processes",
         .function = "telvar_processes",
         .arguments = {limit(), sort(k_process_sorts), filter(),
                       {.name = "cgroup",
                        .option = "",
                        .kind = argument_kind::text,
                        .max_length = k_max_cgroup_path,
                        .served_only = true}},
         .call = [](const std::vector<int64_t>& n) { return telvar_processes(n32(n, 0), n32(n, 1)); }},
        {.name = "process_tree",
         .function = "telvar_process_tree",
         .arguments = {limit(), filter()},
         .call = [](const std::vector<int64_t>& n) { return telvar_process_tree(n32(n, 0)); }},
        {.name = "history",
         .function = "telvar_history",
         .arguments = {{.name = "metric",
                        .option = "METRIC",
                        .kind = argument_kind::choice,
                        .required = true,
                        .words = k_history_metrics},
                       count()},
         .call = [](const std::vector<int64_t>& n) { return telvar_history(n32(n, 0), n32(n, 1)); }},
        {.name = "load", .function = "telvar_load", .call = plain<telvar_load>},
        {.name = "memory_detail", .function = "telvar_memory_detail", .call = plain<telvar_memory_detail>},
        {.name = "sensors", .function = "telvar_sensors", .call = plain<telvar_sensors>},
        {.name = "interfaces", .function = "telvar_interfaces", .call = plain<telvar_interfaces>},
        {.name = "filesystems", .function = "telvar_filesystems", .call = plain<telvar_filesystems>},
        {.name = "block_devices", .function = "telvar_block_devices", .call = plain<telvar_block_devices>},
        {.name = "process",
         .function = "telvar_process",
         .arguments = {pid(true, 1)},
         .call = [](const std::vector<int64_t>& n) { return telvar_process(n32(n, 0)); },
         .empty = empty_answer::missing},
        // pid 0: the caller's own cgroup.
        {.name = "cgroup",
         .function = "telvar_cgroup",
         .arguments = {pid(false, 0)},
         .call = [](const std::vector<int64_t>& n) { return telvar_cgroup(n32(n, 0)); },
         .empty = empty_answer::missing},
        {.name = "cgroups",
         .function = "telvar_cgroups",
         .arguments = {limit(), sort(k_cgroup_sorts)},
         .call = [](const std::vector<int64_t>& n) { return telvar_cgroups(n32(n, 0), n32(n, 1)); }},
        {.name = "connections", .function = "telvar_connections", .call = plain<telvar_connections>},
        {.name = "threads",
         .function = "telvar_threads",
         .arguments = {pid(true, 1)},
         .call = [](const std::vector<int64_t>& n) { return telvar_threads(n32(n, 0)); },
         .empty = empty_answer::missing},
        {.name = "open_files",
         .function = "telvar_open_files",
         .arguments = {pid(true, 1)},
         .call = [](const std::vector<int64_t>& n) { return telvar_open_files(n32(n, 0)); },
         .empty = empty_answer::missing},
        {.name = "cpu_core_history",
         .function = "telvar_cpu_core_history",
         .arguments = {count()},
         .call = [](const std::vector<int64_t>& n) { return telvar_cpu_core_history(n32(n, 0)); }},
        // Text, not JSON; served at /metrics, its format chosen by the
        // scraper's Accept header.
        {.name = "metrics",
         .function = "telvar_metrics",
         .arguments = {{.name = "format",
                        .option = "--format",
                        .kind = argument_kind::choice,
                        .fallback = METRICS_TEXT,
                        .words = k_metrics_formats,
                        .unserved = true},
                       {.name = "names",
                        .option = "--names",
                        .kind = argument_kind::choice,
                        .fallback = 0,
                        .words = k_metrics_names}},
         .call = [](const std::vector<int64_t>& n) { return telvar_metrics(n32(n, 0) | n32(n, 1)); },
         .route = "/metrics"},
    };
    // The JSON queries answer GET /api/<name>.
    for (query& q : list) {
        if (q.route.empty()) q.route = std::string("/api/") + q.name;
    }
    return list;
}

const char* kind_name(argument_kind kind) {
    switch (kind) {
        case argument_kind::whole: return "whole";
        case argument_kind::choice: return "choice";
        case argument_kind::text: return "text";
    }
    return "";
}

}  // namespace

const std::vector<query>& queries() {
    static const std::vector<query> list = build();
    return list;
}

const query* find_query(const std::string& name) {
    for (const query& q : queries()) {
        if (name == q.name) return &q;
    }
    return nullptr;
}

const argument* find_argument(const query& q, const std::string& name) {
    for (const argument& a : q.arguments) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

std::string queries_json() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const query& q : queries()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const argument& a : q.arguments) {
            nlohmann::ordered_json arg = {{"name", a.name},
                                          {"kind", kind_name(a.kind)},
                                          {"required", a.required},
                                          {"served_only", a.served_only}};
            if (a.kind == argument_kind::whole) {
                arg["min"] = a.min;
                arg["max"] = a.max;
                arg["served_min"] = a.served_min;
                arg["served_max"] = a.served_max;
            }
            if (a.kind != argument_kind::text && !a.required) arg["default"] = a.fallback;
            if (a.kind == argument_kind::choice) {
                nlohmann::ordered_json words = nlohmann::ordered_json::object();
                for (const word& w : a.words) words[w.for_hosts()] = w.code;
                arg["words"] = words;
            }
            if (a.kind == argument_kind::text) arg["max_length"] = a.max_length;
            args.push_back(arg);
        }
        list.push_back({{"name", q.name},
                        {"function", q.function},
                        {"arguments", args},
                        {"empty_means_missing", q.empty == empty_answer::missing},
                        {"route", q.route}});
    }
    return list.dump(2) + "\n";
}

}  // namespace telvar_cli
