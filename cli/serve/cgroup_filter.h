// The process list kept to one cgroup. A client names the cgroup by its path;
// the server takes only a path that the library's cgroup list holds, and
// reads nothing of the cgroup hierarchy itself: a process belongs to the
// cgroup when its own /proc/PID/cgroup places it there or below.
#pragma once

#include <string>

#include "queries.h"

namespace telvar_serve {

// The longest path taken: the library's own bound on a cgroup path.
constexpr size_t k_max_cgroup_path = telvar_cli::k_max_cgroup_path;

// A path as /proc/PID/cgroup writes one: absolute, no empty, "." or ".."
// component, no trailing slash except the root's "/".
bool is_cgroup_path(const std::string& path);

// Whether the JSON text of telvar_cgroups has a row of this path.
bool lists_cgroup(const std::string& cgroups_json, const std::string& path);

// Whether the text of a /proc/PID/cgroup file places the process in the
// cgroup or below it, in a hierarchy the cgroup list walks: the unified one
// ("0::") or a v1 one of memory, cpuacct, pids or blkio.
bool places_in_cgroup(const std::string& cgroup_file, const std::string& path);

// The records of a process list (telvar_processes' JSON text) whose process
// is in the cgroup or below it, each as the library wrote it, at most limit
// of them (0: all).
std::string processes_in_cgroup(const char* list_json, const std::string& path, long limit);

}  // namespace telvar_serve
