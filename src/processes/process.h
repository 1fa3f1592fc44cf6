#pragma once
#include <cstdint>

#include "core/strbuf.h"
#include "core/table.h"
#include "core/window.h"
#include "telvar.h"

namespace tv {

// What a record of the library's table carries beyond telvar_proc_t, from
// the same stat line: nice (field 19), start time (22) and CPU time (14 + 15).
struct proc_times {
    int32_t nice;
    uint64_t start_ticks;  // clock ticks after boot
    uint64_t cpu_ticks;    // utime + stime
};

// A process of the library's table: the members of telvar_proc_t, whose
// layout hosts compile against, with the command line kept apart in the
// walk's text store (most are far shorter than the 1 KiB a telvar_proc_t
// holds, and thousands of records stay resident) and the status as one of
// status_word's words; beside them the stat line's times and the costly
// fields still to read.
struct proc_record {
    int32_t pid;
    int32_t ppid;
    int32_t threads;
    uint32_t command;  // where the command line starts in the text store
    double cpu_percent;
    uint64_t memory_bytes;
    double memory_percent;
    uint64_t read_bytes_sec;
    uint64_t write_bytes_sec;
    const char* status;
    proc_times times;
    uint8_t pending;  // the proc_field bits still to read; 0x80: a kernel thread
    char name[128];
    char user[64];
};

// The command line of a record of the library's table; empty until read.
// Valid until the next field is read or the next walk.
const char* record_command(const proc_record& rec) noexcept;

}  // namespace tv

// The members of one process object, without braces.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* proc) noexcept;
void serialize_proc_fields(strbuf* b, const tv::proc_record* proc) noexcept;

// Orderings in qsort's shape over whole records, and the same over the
// library's records.
int cmp_proc_cpu(const void* a, const void* b) noexcept;
int cmp_proc_mem(const void* a, const void* b) noexcept;
int cmp_proc_pid(const void* a, const void* b) noexcept;
int cmp_proc_name(const void* a, const void* b) noexcept;
int cmp_proc_cpu(const tv::proc_record* a, const tv::proc_record* b) noexcept;
int cmp_proc_mem(const tv::proc_record* a, const tv::proc_record* b) noexcept;
int cmp_proc_pid(const tv::proc_record* a, const tv::proc_record* b) noexcept;
int cmp_proc_name(const tv::proc_record* a, const tv::proc_record* b) noexcept;

namespace tv {

using record_order = int (*)(const proc_record*, const proc_record*);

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
int32_t collect_every_process(heap_table<proc_record>* table, int32_t* out_count,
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
    void complete(heap_table<proc_record>* table, int32_t position, unsigned fields) noexcept;

private:
    int procfd_ = -2;  // -2: not opened yet
};

// The members of the record at `position` of the library's table: those of
// serialize_proc_fields, then nice, start_ticks and cpu_seconds.
void serialize_listed_process(strbuf* b, int32_t position) noexcept;

// The library's table: every process of its last walk; grows with the
// machine (see collect_every_process).
extern heap_table<proc_record> s_procs;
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
void sort_processes(int32_t* order, int32_t count, int32_t keep, record_order cmp) noexcept;

// What telvar_cleanup frees, with s_mutex held: the scratch of the views, and
// the counter table when it grew past its static room (its entries are then
// lost; the priming walk of the next telvar_init takes new ones) and the
// walk's text store.
void release_proc_order() noexcept;
void release_tree_scratch() noexcept;
void release_process_counters() noexcept;

// The fork handlers' part for the process walk's lock.
void process_walk_before_fork() noexcept;
void process_walk_after_fork_parent() noexcept;
void process_walk_after_fork_child() noexcept;

}  // namespace tv
