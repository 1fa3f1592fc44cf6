// Ten threads call every query, the setters, signalling and init/cleanup
// for a bounded time. Each query is owned by one thread, so no returned text
// is used while another thread calls the same query; init and cleanup take a
// test-side lock that keeps every text out of use while they run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvar.h"

namespace {

using Query = std::function<const char*()>;

double run_seconds() {
    const char* s = std::getenv("TELVAR_STRESS_SECONDS");
    return s ? std::atof(s) : 3.0;
}

// The start of this process in clock ticks after boot (field 22 of its
// stat line), as telvar_signal_process wants it.
uint64_t own_start_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

// The metrics are text, not JSON: a whole exposition passes as "{}".
const char* exposition_as_json(const char* text, const char* end) {
    std::string t(text);
    bool whole = t.size() > std::strlen(end) && t.compare(0, 7, "# HELP ") == 0 &&
                 t.compare(t.size() - std::strlen(end), std::string::npos, end) == 0;
    return whole ? "{}" : "not a whole exposition";
}

TEST(ThreadStress, EveryTextParsesAndNothingRaces) {
    const uint64_t own_start = own_start_ticks();
    std::shared_mutex texts_in_use;
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    // Init and cleanup hold the gate while they wait for the texts to come out
    // of use, so that the query threads, which pass the gate before taking
    // their share of the lock, cannot keep them out.
    std::mutex gate;
    std::vector<std::vector<Query>> owned = {
        {[] { return telvar_snapshot(); }},
        {[] { return telvar_cpu(); }, [] { return telvar_memory(); }},
        {[] { return telvar_disks(); }, [] { return telvar_network(); },
         [] { return telvar_interfaces(); }, [] { return telvar_filesystems(); },
         [] { return telvar_block_devices(); }},
        {[] { return telvar_processes(0, 0); }, [] { return telvar_history(0, 300); }},
        {[] { return telvar_process_tree(25); }, [] { return telvar_cpu_core_history(50); }},
        {[] { return telvar_gpu(); }, [] { return telvar_battery(); }, [] { return telvar_system(); },
         [] { return telvar_cgroup(0); }, [] { return telvar_cgroups(0, 0); }},
        {[] { return telvar_load(); }, [] { return telvar_memory_detail(); },
         [] { return telvar_sensors(); }, [] { return telvar_process(0); },
         [] { return telvar_process(1); }, [] { return telvar_process(getpid()); }},
        {[] { return telvar_connections(); }, [] { return telvar_threads(getpid()); },
         [] { return telvar_open_files(getpid()); }},
        {[] { return exposition_as_json(telvar_metrics(0), "\n"); },
         [] { return exposition_as_json(telvar_metrics(1), "# EOF\n"); }},
    };
    // Rounds of each thread (the query threads, the setters, init and
    // cleanup): the run lasts its time and until every thread has done one,
    // however slow the machine (valgrind, thousands of processes to walk).
    std::vector<std::atomic<long>> rounds(owned.size() + 2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < owned.size(); ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                for (const auto& q : owned[t]) {
                    { std::lock_guard pass(gate); }
                    std::shared_lock lock(texts_in_use);
                    const char* text = q();
                    if (!nlohmann::json::accept(text)) bad++;
                }
                rounds[t]++;
            }
        });
    }
    // Setters, signalling and the error slot, which take no query text.
    threads.emplace_back([&] {
        int i = 0;
        while (!stop.load()) {
            telvar_set_interval(500 + (i % 3) * 250);
            telvar_set_process_filter((i % 4) == 0 ? nullptr : (i % 4) == 1 ? "a" : "");
            telvar_kill_process(99999999 - (i % 7), 0);  // beyond pid_max: never exists
            telvar_kill_process(-(i % 3), 9);
            // Signal 0 to this process: checks its start and sends nothing;
            // a wrong start is refused. Both go through the pidfd path.
            if (telvar_signal_process(getpid(), own_start, 0) != 0) bad++;
            if (telvar_signal_process(getpid(), own_start + 1, 0) != -1) bad++;
            telvar_signal_process(99999999 - (i % 7), 0, 9);
            telvar_signal_process(getpid(), UINT64_MAX, 9);  // never this process's start
            telvar_set_error("stress %d", i);
            const char* e = telvar_last_error();
            if (!e[0]) bad++;
            ++i;
            rounds[owned.size()]++;
        }
    });
    // Init and cleanup, with every text out of use.
    threads.emplace_back([&] {
        while (!stop.load()) {
            {
                std::lock_guard hold(gate);
                std::unique_lock lock(texts_in_use);
                telvar_cleanup();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            {
                std::lock_guard hold(gate);
                std::unique_lock lock(texts_in_use);
                telvar_init();
            }
            rounds[owned.size() + 1]++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto all_did_some = [&] {
        for (const auto& r : rounds)
            if (r.load() < 1) return false;
        return true;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds()));
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_did_some() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : threads) t.join();
    telvar_cleanup();
    EXPECT_EQ(bad.load(), 0);
    for (size_t t = 0; t < rounds.size(); ++t) EXPECT_GE(rounds[t].load(), 1) << "thread " << t;
}

}  // namespace
