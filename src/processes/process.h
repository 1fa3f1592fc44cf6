#pragma once
#include <cstdint>

#include "core/strbuf.h"
#include "core/table.h"
#include "core/window.h"
#include "telvar.h"

// The members of one process object, without braces.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* proc) noexcept;

// Orderings in qsort's shape over whole records.
int cmp_proc_cpu(const void* a, const void* b) noexcept;
int cmp_proc_mem(const void* a, const void* b) noexcept;
int cmp_proc_pid(const void* a, const void* b) noexcept;
int cmp_proc_name(const void* a, const void* b) noexcept;

namespace tv {

// The costly fields of a process record: each takes a file of its own to read.
// A walk reads the stat line of every process (CPU shares, sorting by CPU,
// pid or name) and of these only what its query needs for every record; the
// rest is read for the records that reach the output. The I/O counters are
// read by every walk for the processes that have run since their last
// reading (a process that does not run issues no I/O), so a rate always
// spans the time since the counters were last read.
enum proc_field : unsigned {
    kFieldCommand = 1,   // command, from cmdline
    kFieldUser = 2,      // user, from status (or the owner cache)
    kFieldResident = 4,  // memory_bytes and memory_percent from statm
    kFieldIO = 8,        // read_bytes_sec and write_bytes_sec, from io
    kFieldsAll = 15,
};

// The library's own walk: every process on the machine goes into table, which
// grows (and stays grown until release_process_tables) when the machine holds
// more processes than it has room for; of the costly fields it reads `fields`.
// The exported telvar_collect_processes is the same walk into the caller's
// fixed array, with every field.
int32_t collect_every_process(heap_table<telvar_proc_t>* table, int32_t* out_count,
                              uint64_t total_mem_bytes, const reading_clock& clock,
                              unsigned fields = kFieldsAll) noexcept;

// The CPU ticks the walk holds for a process (latest reading and base, with
// their times), so that a first look at one process in depth measures from
// them; false when the walk has no reading of it.
bool walk_cpu_reading(int32_t pid, uint64_t start_time, counter_window<1>* out) noexcept;

class Exposition;
// The metrics family of the processes by state, counted by the latest walk
// over every process when it is recent, else from the stat lines alone.
void write_process_state_metrics(Exposition& e) noexcept;

// Reads the fields a walk of the library's table left out, for the records
// that reach an output. One /proc handle for all the records of one query.
class ProcessCompleter {
public:
    ProcessCompleter() = default;
    ~ProcessCompleter();
    ProcessCompleter(const ProcessCompleter&) = delete;
    ProcessCompleter& operator=(const ProcessCompleter&) = delete;
    void complete(heap_table<telvar_proc_t>* table, int32_t position, unsigned fields) noexcept;

private:
    int procfd_ = -2;  // -2: not opened yet
};

// What a record of the library's table carries beyond telvar_proc_t, from
// the same stat line: nice (field 19), start time (22) and CPU time (14 + 15).
struct proc_times {
    int32_t nice;
    uint64_t start_ticks;  // clock ticks after boot
    uint64_t cpu_ticks;    // utime + stime
};

// The times of the record at `position` of the library's table, from the
// walk that filled it.
const proc_times& listed_times(int32_t position) noexcept;

// The members of the record at `position` of the library's table: those of
// serialize_proc_fields, then nice, start_ticks and cpu_seconds.
void serialize_listed_process(strbuf* b, int32_t position) noexcept;

// The library's table: every process of its last walk; grows with the
// machine (see collect_every_process).
extern heap_table<telvar_proc_t> s_procs;
extern int32_t s_procs_count;
// The output buffers of the process list and the tree.
extern strbuf s_buf_procs, s_buf_tree;

// Scratch of the process list, tree and snapshot: positions in s_procs,
// ordered in place of whole-record copies. Used only while s_mutex is held.
extern heap_table<int32_t> s_proc_order;

// Makes room in s_proc_order for a position per record of the last walk and
// returns how many records the views cover: all of them, unless the heap
// refused to grow (then as many as there is room for, and an error is set).
int32_t proc_order_room() noexcept;

// Writes into order the positions in s_procs of the first count records that
// pass the process filter, in the collector's order, and returns their number.
// Call with s_mutex held.
int32_t filter_processes(int32_t* order, int32_t count) noexcept;

// Puts the first `keep` of count positions in s_procs in the order that sorting
// the records themselves with cmp gives; the rest are left in any order.
// Records whose keys are equal under cmp keep the collector's order.
void sort_processes(int32_t* order, int32_t count, int32_t keep,
                    int (*cmp)(const void*, const void*)) noexcept;

// What telvar_cleanup frees, with s_mutex held: the scratch of the views, and
// the counter table when it grew past its static room (its entries are then
// lost; the priming walk of the next telvar_init takes new ones).
void release_proc_order() noexcept;
void release_tree_scratch() noexcept;
void release_process_counters() noexcept;

// The fork handlers' part for the process walk's lock.
void process_walk_before_fork() noexcept;
void process_walk_after_fork_parent() noexcept;
void process_walk_after_fork_child() noexcept;

}  // namespace tv
