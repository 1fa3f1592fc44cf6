// Micro benchmarks on the live machine: the process walk, the process list,
// the tree and one snapshot over the real /proc. Their cost depends on how
// many processes are running; the "procs" counter says how many were read.
#include <benchmark/benchmark.h>

#include <cstring>

#include "telvar.h"

namespace {

int count_objects(const char* json) {
    int n = 0;
    for (const char* p = json; (p = std::strstr(p, "{\"pid\":")) != nullptr; ++p) ++n;
    return n;
}

void BM_CollectProcessesLive(benchmark::State& state) {
    static telvar_proc_t recs[TELVAR_MAX_PROCS];
    telvar_mem_t mem{};
    telvar_collect_mem(&mem);
    int32_t n = 0;
    telvar_collect_processes(recs, &n, TELVAR_MAX_PROCS, mem.total, 1.0);
    for (auto _ : state) {
        telvar_collect_processes(recs, &n, TELVAR_MAX_PROCS, mem.total, 1.0);
        benchmark::DoNotOptimize(n);
    }
    state.counters["procs"] = n;
}
BENCHMARK(BM_CollectProcessesLive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessListLive(benchmark::State& state) {
    const char* json = telvar_processes(0, 0);
    for (auto _ : state) {
        json = telvar_processes(0, 0);
        benchmark::DoNotOptimize(json);
    }
    state.counters["procs"] = count_objects(json);
    state.counters["json_bytes"] = static_cast<double>(std::strlen(json));
}
BENCHMARK(BM_ProcessListLive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessTreeLive(benchmark::State& state) {
    const char* json = telvar_process_tree(0);
    for (auto _ : state) {
        json = telvar_process_tree(0);
        benchmark::DoNotOptimize(json);
    }
    state.counters["procs"] = count_objects(json);
    state.counters["json_bytes"] = static_cast<double>(std::strlen(json));
}
BENCHMARK(BM_ProcessTreeLive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotLive(benchmark::State& state) {
    const char* json = telvar_snapshot();
    for (auto _ : state) {
        json = telvar_snapshot();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = static_cast<double>(std::strlen(json));
}
BENCHMARK(BM_SnapshotLive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
