// The busiest cgroups in the metrics exposition: one labelled series per
// cgroup for a bounded number of them, never one per process.
#pragma once

#include <cstdint>

#include "core/exposition.h"

namespace tv {

// How many cgroups the exposition shows by default.
constexpr int32_t kMetricsCgroupsDefault = 50;

// The per-cgroup families of the busiest cgroups (by CPU share over the rate
// window, then by path), at most the bound telvar_set_metrics_cgroups set.
void write_cgroups_metrics(Exposition& e) noexcept;

// Labels a cgroup path carries beyond itself: the container it holds (the
// 64-hex id of a docker, podman, containerd or CRI-O container) and the
// deepest systemd service or scope. Each is "" when the path does not say.
struct cgroup_names {
    char container_id[65];
    char unit[256];
};
void name_cgroup(const char* path, cgroup_names* out) noexcept;

}  // namespace tv
