/*
 * Checks the sample rings and the two history queries that render them as JSON text. The ring test
 * works on a local ring, while the others push samples with history_feed, directly or through
 * feed_cpu, and compare what telvar_history and telvar_cpu_core_history return. The rings behind
 * those queries are library state shared by the tests, so each of these tests brackets its work
 * with telvar_init and telvar_cleanup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/history.h"
#include "api/library.h"
#include "telvar.h"
#include "test_support.h"

using namespace tv;

namespace {

// Renders up to n of the newest samples as whole numbers, oldest first. The cast drops any
// fraction, so it suits rings filled with integers; a count of zero or below gives an empty
// string.
std::string samples(const ring_t& r, int n) {
    double out[TELVAR_HISTORY_LEN];
    int k = ring_get_samples(&r, n, out);
    std::string s;
    for (int i = 0; i < k; ++i) s += (i ? "," : "") + std::to_string(static_cast<int>(out[i]));
    return s;
}

TEST(Ring, KeepsTheNewest300OldestFirst) {
    ring_t r{};
    EXPECT_EQ(ring_get_samples(&r, 10, nullptr), 0);
    for (int v = 1; v <= 3; ++v) ring_push(&r, v);
    EXPECT_EQ(samples(r, 2), "2,3");
    EXPECT_EQ(samples(r, 100), "1,2,3");
    EXPECT_EQ(samples(r, 0), "");
    EXPECT_EQ(samples(r, -4), "");
    // After 305 pushes into 300 slots the write position is 305 - 300 = 5. That slot holds the
    // oldest sample left, 6, so the full read below runs from 6 to 305.
    for (int v = 4; v <= 305; ++v) ring_push(&r, v);
    EXPECT_EQ(r.count, 300);
    EXPECT_EQ(r.head, 5);
    EXPECT_EQ(samples(r, 3), "303,304,305");
    double out[TELVAR_HISTORY_LEN];
    ASSERT_EQ(ring_get_samples(&r, 300, out), 300);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], 6 + i);
}

// Feeds one sample set as a snapshot would, with the CPU usage given.
void feed_cpu(double usage, int cores = 2) {
    telvar_cpu_t cpu{};
    cpu.total_usage = usage;
    cpu.per_core_count = cores;
    // Adding the index gives each CPU its own series, so a mixed-up ring shows in the text. The
    // loop stops at the array size, but per_core_count keeps the raw number, which lets a caller
    // pass 600.
    for (int i = 0; i < cores && i < TELVAR_MAX_CORES; ++i) cpu.per_core[i] = usage + i;
    cpu.temperature_c = 40.25;
    telvar_mem_t mem{};
    telvar_gpu_t gpu{};
    history_feed(cpu, mem, nullptr, 0, nullptr, 0, gpu);
}

TEST(History, QueryArgumentsAndRendering) {
    telvar_init();
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 10), "[]");
    feed_cpu(10);
    feed_cpu(20);
    feed_cpu(12.5);
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 2), "[20.00,12.50]");
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 100), "[10.00,20.00,12.50]");
    EXPECT_STREQ(telvar_history(HISTORY_CPU_TEMPERATURE, 1), "[40.25]");
    // Memory total 0, no disks, no interfaces: the samples are 0.
    for (int m : {HISTORY_MEMORY_PERCENT, HISTORY_NET_DOWN, HISTORY_NET_UP, HISTORY_DISK_READ,
                  HISTORY_DISK_WRITE, HISTORY_GPU_USAGE})
        EXPECT_STREQ(telvar_history(m, 1), "[0.00]") << m;
    for (int metric : {8, -1, 99}) {
        // A known text in the slot beforehand proves that the bad metric itself wrote the message.
        telvar_set_error("before");
        EXPECT_STREQ(telvar_history(metric, 10), "[]") << metric;
        EXPECT_EQ(std::string(telvar_last_error()),
                  "Unknown history metric: " + std::to_string(metric));
    }
    telvar_set_error("before");
    // Asking for no samples is a valid request: the list is empty and the error slot stays as it
    // was.
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 0), "[]");
    EXPECT_STREQ(telvar_last_error(), "before");
    telvar_cleanup();
}

TEST(History, SumsAndPercentages) {
    telvar_init();
    telvar_cpu_t cpu{};
    telvar_mem_t mem{};
    mem.total = 400;
    mem.used = 100;
    telvar_disk_t disks[2]{};
    disks[0].read_bytes_sec = 1000;
    disks[1].read_bytes_sec = 24;
    disks[1].write_bytes_sec = UINT64_MAX;
    disks[0].write_bytes_sec = 2;  // the sum wraps modulo 2^64
    telvar_net_t nets[3]{};
    nets[0].down_bytes_sec = 5;
    nets[1].down_bytes_sec = 6;
    nets[2].down_bytes_sec = 1000000;  // beyond the count: not summed
    nets[0].up_bytes_sec = 7;
    telvar_gpu_t gpu{};
    gpu.usage_percent = 33.333;
    history_feed(cpu, mem, disks, 2, nets, 2, gpu);
    EXPECT_STREQ(telvar_history(HISTORY_MEMORY_PERCENT, 5), "[25.00]");
    EXPECT_STREQ(telvar_history(HISTORY_DISK_READ, 5), "[1024.00]");
    // 2 + (2^64 - 1) leaves 1 in 64 bits, so the sample is 1.00 and not a number near 1.8e19.
    EXPECT_STREQ(telvar_history(HISTORY_DISK_WRITE, 5), "[1.00]");
    EXPECT_STREQ(telvar_history(HISTORY_NET_DOWN, 5), "[11.00]");
    EXPECT_STREQ(telvar_history(HISTORY_NET_UP, 5), "[7.00]");
    EXPECT_STREQ(telvar_history(HISTORY_GPU_USAGE, 5), "[33.33]");
    telvar_cleanup();
}

TEST(CoreHistory, OneArrayPerReportedCpu) {
    telvar_init();
    // Sets the number of arrays before any sample arrives; the next feed replaces it with the
    // count of its own record, here 2.
    history_set_core_count(4);
    EXPECT_STREQ(telvar_cpu_core_history(10), "[[],[],[],[]]");
    feed_cpu(10, 2);
    feed_cpu(20, 2);
    EXPECT_STREQ(telvar_cpu_core_history(10), "[[10.00,20.00],[11.00,21.00]]");
    EXPECT_STREQ(telvar_cpu_core_history(1), "[[20.00],[21.00]]");
    EXPECT_STREQ(telvar_cpu_core_history(0), "[[],[]]");
    // A record reporting no logical CPUs still gives ring 0.
    feed_cpu(30, 0);
    EXPECT_STREQ(telvar_cpu_core_history(5), "[[10.00,20.00]]");
    // Rings of CPUs not reported keep their samples; counts above 512 are clamped.
    feed_cpu(40, 600);
    std::string all = telvar_cpu_core_history(1);
    auto doc = tvtest::parse_json(all);
    ASSERT_EQ(doc.size(), 512u);
    EXPECT_EQ(doc[0].dump(), "[40.0]");
    EXPECT_EQ(doc[1].dump(), "[41.0]");
    // The earlier feeds reported at most two CPUs, so the last ring has just the sample from the
    // clamped feed.
    EXPECT_EQ(history_core_ring(511).count, 1);
    telvar_cleanup();
}

TEST(CoreHistory, RightAfterInitEveryLogicalCpuHasAnEmptyArray) {
    telvar_init();
    auto doc = tvtest::parse_json(telvar_cpu_core_history(10));
    // The number of CPUs depends on the machine, so it is read from the library's own record, with
    // at least one array expected.
    int want = s_cpu.per_core_count < 1 ? 1 : s_cpu.per_core_count;
    ASSERT_EQ(static_cast<int>(doc.size()), want);
    for (const auto& ring : doc) EXPECT_TRUE(ring.empty());
    telvar_cleanup();
}

TEST(CoreHistory, CleanupEmptiesTheRings) {
    telvar_init();
    feed_cpu(10, 2);
    telvar_cleanup();
    telvar_init();
    // Init takes the array count from the machine; fixing it at 2 makes the expected text the same
    // everywhere.
    history_set_core_count(2);
    EXPECT_STREQ(telvar_cpu_core_history(10), "[[],[]]");
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 10), "[]");
    telvar_cleanup();
}

}  // namespace
