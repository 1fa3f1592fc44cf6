// Library-wide state shared by the queries: the mutex and the query frame,
// the per-area clocks, the library's own records and the output buffers.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "core/strbuf.h"
#include "core/table.h"
#include "core/window.h"
#include "processes/process.h"
#include "telvar.h"

namespace tv {

// Holds s_mutex for the life of one query, initialising the library first
// when needed. The initialised flag is not looked at again after init.
class QueryLock {
public:
    QueryLock() noexcept;
    ~QueryLock();
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;
};

// Holds s_mutex without initialising the library: for settings that live
// apart from it (the process filter).
class StateLock {
public:
    StateLock() noexcept;
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

// Runs the eight collectors in order on the library's records at one
// instant of the clock (initialisation, whose reading primes every rate
// window, and the snapshot); of the costly process fields (kFieldCommand...)
// the walk reads proc_fields.
void collect_every_area(const reading_clock& clock, unsigned proc_fields) noexcept;

extern telvar_cpu_t s_cpu;
extern telvar_mem_t s_mem;
extern telvar_disk_t s_disks[TELVAR_MAX_DISKS];
extern int s_disks_count;
extern telvar_net_t s_nets[TELVAR_MAX_NETS];
extern int s_nets_count;
// Every process of the last walk; grows with the machine (see collect_every_process).
extern heap_table<proc_record> s_procs;
extern int32_t s_procs_count;
extern telvar_gpu_t s_gpu;
extern telvar_battery_t s_bat;
extern telvar_system_t s_sys;

extern strbuf s_buf_snapshot, s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_procs,
    s_buf_tree, s_buf_gpu, s_buf_sys, s_buf_bat, s_buf_history, s_buf_core_history;

// For tests: whether the library is initialised.
bool library_initialized() noexcept;

}  // namespace tv
