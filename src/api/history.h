// Fixed rings of the last 300 snapshot values of eight metrics and of each
// logical CPU's utilisation.
#pragma once

#include <cstdint>

#include "telvar.h"

namespace tv {

struct ring_t {
    double samples[TELVAR_HISTORY_LEN];
    int32_t count;  // samples stored, 0..300
    int32_t head;   // once full: slot of the oldest sample
};

void ring_push(ring_t* ring, double sample) noexcept;
// Writes the newest min(n, count) samples into dest, oldest first.
int32_t ring_get_samples(const ring_t* ring, int32_t n, double* dest) noexcept;

// Empties every ring (init and cleanup); the reported core count stays.
void history_clear() noexcept;
void history_set_core_count(int32_t count) noexcept;
// Adds one sample to every metric ring and to the rings of the reported CPUs.
void history_feed(const telvar_cpu_t& cpu, const telvar_mem_t& mem, const telvar_disk_t* disks,
                  int disks_count, const telvar_net_t* nets, int nets_count,
                  const telvar_gpu_t& gpu) noexcept;

// For tests.
const ring_t& history_ring(int metric) noexcept;
const ring_t& history_core_ring(int cpu) noexcept;

}  // namespace tv
