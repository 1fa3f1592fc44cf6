/*
 * Keeps recent machine readings in fixed rings and prints them as JSON arrays. history_feed turns
 * one set of collected records into one sample per metric and per reported CPU, and ring_push
 * stores each, overwriting the oldest once a ring is full. The two exported queries copy a ring's
 * newest samples out through ring_get_samples. They hold a QueryLock while they do so;
 * history_feed and the ring functions take no lock themselves.
 */
#include "api/history.h"

#include <cstring>

#include "api/library.h"

namespace tv {

strbuf s_buf_history, s_buf_core_history;

namespace {

constexpr int kMetrics = 8;
ring_t s_history[kMetrics];
ring_t s_core_history[TELVAR_MAX_CORES];
int32_t s_core_history_count;

// The stack array is large enough for any count, because ring_get_samples never returns more than
// the ring holds. A count of 0 or below appends nothing.
void append_samples(strbuf* b, const ring_t& ring, int32_t count) noexcept {
    double samples[TELVAR_HISTORY_LEN];
    int32_t n = ring_get_samples(&ring, count, samples);
    for (int32_t i = 0; i < n; ++i) {
        if (i) strbuf_append_literal(b, ",");
        strbuf_append_fixed(b, samples[i], 2);
    }
}

}  // namespace

void ring_push(ring_t* ring, double sample) noexcept {
    if (ring->count < TELVAR_HISTORY_LEN) {
        ring->samples[ring->count++] = sample;
    } else {
        // head stays 0 until the ring is full, so the first overwrite hits slot 0, the oldest
        // sample.
        ring->samples[ring->head] = sample;
        ring->head = (ring->head + 1) % TELVAR_HISTORY_LEN;
    }
}

int32_t ring_get_samples(const ring_t* ring, int32_t n, double* dest) noexcept {
    if (ring->count == 0 || n <= 0) return 0;
    int32_t k = n < ring->count ? n : ring->count;
    // Adding the length before subtracting k keeps the slot from going negative: a full ring with
    // head 10 and k 20 starts at 290 and wraps after 299 to end at slot 9.
    int32_t first = ring->count < TELVAR_HISTORY_LEN
                        ? ring->count - k
                        : (ring->head + TELVAR_HISTORY_LEN - k) % TELVAR_HISTORY_LEN;
    for (int32_t j = 0; j < k; ++j) dest[j] = ring->samples[(first + j) % TELVAR_HISTORY_LEN];
    return k;
}

void history_clear() noexcept {
    std::memset(s_history, 0, sizeof s_history);
    std::memset(s_core_history, 0, sizeof s_core_history);
}

void history_set_core_count(int32_t count) noexcept { s_core_history_count = count; }

void history_feed(const telvar_cpu_t& cpu, const telvar_mem_t& mem, const telvar_disk_t* disks,
                  int disks_count, const telvar_net_t* nets, int nets_count,
                  const telvar_gpu_t& gpu) noexcept {
    uint64_t down = 0, up = 0, rd = 0, wr = 0;
    for (int i = 0; i < nets_count; ++i) {
        down += nets[i].down_bytes_sec;
        up += nets[i].up_bytes_sec;
    }
    for (int i = 0; i < disks_count; ++i) {
        rd += disks[i].read_bytes_sec;
        wr += disks[i].write_bytes_sec;
    }
    double mem_percent = mem.total ? static_cast<double>(mem.used) * 100.0 / static_cast<double>(mem.total) : 0.0;
    // The order must match history_metric, whose values index s_history directly.
    const double values[kMetrics] = {
        cpu.total_usage,         mem_percent,
        static_cast<double>(down), static_cast<double>(up),
        static_cast<double>(rd),   static_cast<double>(wr),
        gpu.usage_percent,       cpu.temperature_c,
    };
    for (int m = 0; m < kMetrics; ++m) ring_push(&s_history[m], values[m]);

    // CPUs beyond this count get no sample, so if the count varies, rings may differ in length and
    // equal positions need not be the same moment.
    s_core_history_count = cpu.per_core_count;
    for (int i = 0; i < cpu.per_core_count && i < TELVAR_MAX_CORES; ++i)
        ring_push(&s_core_history[i], cpu.per_core[i]);
}

const ring_t& history_ring(int metric) noexcept { return s_history[metric]; }
const ring_t& history_core_ring(int cpu) noexcept { return s_core_history[cpu]; }

}  // namespace tv

using namespace tv;

extern "C" {

const char* telvar_history(int32_t metric, int32_t count) noexcept {
    QueryLock lock;
    strbuf* b = &s_buf_history;
    strbuf_reset(b);
    if (metric < 0 || metric >= kMetrics) {
        // The empty series alone would look like a history not yet sampled.
        telvar_set_error("Unknown history metric: %d", metric);
        strbuf_append(b, "[]");
    } else if (count <= 0) {
        strbuf_append(b, "[]");
    } else {
        strbuf_append(b, "[");
        append_samples(b, s_history[metric], count);
        strbuf_append(b, "]");
    }
    return strbuf_text_or(b, "[]");
}

const char* telvar_cpu_core_history(int32_t count) noexcept {
    QueryLock lock;
    strbuf* b = &s_buf_core_history;
    strbuf_reset(b);
    int32_t rings = s_core_history_count;
    // At least one ring is printed, so with no core count known the result is "[[]]".
    if (rings < 1) rings = 1;
    if (rings > TELVAR_MAX_CORES) rings = TELVAR_MAX_CORES;
    strbuf_append(b, "[");
    for (int32_t i = 0; i < rings; ++i) {
        strbuf_append(b, i ? ",[" : "[");
        append_samples(b, s_core_history[i], count);
        strbuf_append(b, "]");
    }
    strbuf_append(b, "]");
    return strbuf_text_or(b, "[]");
}

}  // extern "C"
