// The whole library on the real machine: every query, after several
// snapshots, returns JSON that a real parser accepts, with the documented
// keys in the documented order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telvar.h"

namespace {

using json = nlohmann::ordered_json;
using keys = std::vector<std::string>;

// Key lists are compared as vectors, so a missing, extra or moved key fails the test; a key added
// to an answer has to be added here at the same position.
const keys kCpu = {"name", "cores", "threads", "total_usage", "frequency_mhz", "per_core",
                   "temperature_c"};
const keys kMemory = {"total", "used", "available", "cached", "swap_total", "swap_used"};
const keys kDisk = {"name", "mount", "fs", "total", "used", "free", "read_bytes_sec",
                    "write_bytes_sec"};
const keys kNet = {"name", "ip", "up_bytes_sec", "down_bytes_sec", "total_sent", "total_recv"};
const keys kProcess = {"pid", "name", "cpu_percent", "memory_bytes", "memory_percent", "status",
                       "command", "ppid", "user", "threads", "read_bytes_sec", "write_bytes_sec",
                       "nice", "start_ticks", "cpu_seconds"};
const keys kGpu = {"name", "usage_percent", "vram_total", "vram_used", "temperature_c", "driver",
                   "power_watts"};
const keys kBattery = {"present", "percent", "status", "time_remaining_min", "power_draw_watts",
                       "health_percent"};
const keys kSystem = {"hostname", "os", "kernel", "uptime_seconds", "boot_time", "cpu_arch"};

// A rejected text is reported without ending the test. The empty object returned instead has no
// keys, so the caller's key comparison fails too, and no parse exception cuts the run short.
json parse(const char* text) {
    EXPECT_TRUE(json::accept(text)) << text;
    return json::accept(text) ? json::parse(text) : json::object();
}

// The order survives because ordered_json keeps keys as they were inserted; plain nlohmann::json
// would sort them by name and hide a change of order.
keys keys_of(const json& object) {
    keys k;
    for (auto it = object.begin(); it != object.end(); ++it) k.push_back(it.key());
    return k;
}

// An empty array passes, so a caller that needs rows must check the size itself. The ASSERT leaves
// only this helper, and the calling test goes on.
void expect_each(const json& array, const keys& want) {
    ASSERT_TRUE(array.is_array());
    for (const auto& item : array) EXPECT_EQ(keys_of(item), want) << item.dump();
}

void expect_tree(const json& nodes) {
    ASSERT_TRUE(nodes.is_array());
    keys want = kProcess;
    // A tree node is a process row with its children after the last key.
    want.push_back("children");
    for (const auto& node : nodes) {
        EXPECT_EQ(keys_of(node), want);
        // The recursion ends at a node whose children array is empty.
        expect_tree(node["children"]);
    }
}

TEST(LibraryLive, EveryQueryGivesItsDocument) {
    ASSERT_EQ(telvar_init(), 0);
    for (int i = 0; i < 4; ++i) {
        json snap = parse(telvar_snapshot());
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(keys_of(snap), (keys{"cpu", "memory", "disks", "network", "processes", "gpu",
                                       "battery", "system"}));
        EXPECT_EQ(keys_of(snap["cpu"]), kCpu);
        EXPECT_EQ(keys_of(snap["memory"]), kMemory);
        expect_each(snap["disks"], kDisk);
        expect_each(snap["network"], kNet);
        expect_each(snap["processes"], kProcess);
        EXPECT_GE(snap["processes"].size(), 1u);
        EXPECT_LE(snap["processes"].size(), 50u);
        EXPECT_EQ(keys_of(snap["gpu"]), kGpu);
        EXPECT_EQ(keys_of(snap["battery"]), kBattery);
        EXPECT_EQ(keys_of(snap["system"]), kSystem);
        usleep(150 * 1000);
    }
    EXPECT_EQ(keys_of(parse(telvar_cpu())), kCpu);
    EXPECT_EQ(keys_of(parse(telvar_memory())), kMemory);
    expect_each(parse(telvar_disks()), kDisk);
    expect_each(parse(telvar_network()), kNet);
    expect_each(parse(telvar_processes(0, 0)), kProcess);
    expect_tree(parse(telvar_process_tree(0)));
    EXPECT_EQ(keys_of(parse(telvar_gpu())), kGpu);
    EXPECT_EQ(keys_of(parse(telvar_battery())), kBattery);
    EXPECT_EQ(keys_of(parse(telvar_system())), kSystem);
    // 300 entries are asked for but exactly 4 must come back, one for each snapshot in the loop
    // above; the single queries made since then must not have added any.
    for (int metric = 0; metric < 8; ++metric) {
        json series = parse(telvar_history(metric, 300));
        ASSERT_EQ(series.size(), 4u) << metric;
        for (const auto& v : series) EXPECT_TRUE(v.is_number());
    }
    json cores = parse(telvar_cpu_core_history(300));
    // One ring per online CPU; on 8 CPUs that is 8 rings of 4 entries.
    ASSERT_EQ(static_cast<long>(cores.size()), sysconf(_SC_NPROCESSORS_ONLN));
    for (const auto& ring : cores) EXPECT_EQ(ring.size(), 4u);
    telvar_cleanup();
}

TEST(LibraryLive, TheSnapshotListsProcessesWhateverTheFilter) {
    telvar_init();
    telvar_set_process_filter("no process is called like this 7f3a");
    // Compared as raw text, so even "[ ]" would fail.
    EXPECT_STREQ(telvar_processes(0, 0), "[]");
    EXPECT_STREQ(telvar_process_tree(0), "[]");
    json snap = parse(telvar_snapshot());
    EXPECT_GE(snap["processes"].size(), 1u);
    // Replaced before the cleanup, so that later tests in this process don't depend on the cleanup
    // to drop the filter.
    telvar_set_process_filter(nullptr);
    telvar_cleanup();
}

}  // namespace
