// The counters of every process the walk knows, from their latest readings:
// a hash table keyed by pid that needs no allocation per walk. Used only with
// the walk's lock held.
#pragma once

#include <cstdint>

#include "core/window.h"

namespace tv {

// Counters of one process: the latest reading and its base in place, so the
// rate window needs no allocation per walk. A process is known by its pid
// and its start time, so a pid the kernel hands to a new process does not
// inherit the old one's counters.
struct proc_prev_t {
    int32_t pid;  // 0: free slot
    uint32_t seen;  // number of the last walk that saw the process
    uint64_t start_time;
    // Its CPU ticks and the machine's tick total when they were read: a share
    // divides one difference by the other over the same window.
    counter_window<2> cpu;
    counter_window<2> io;  // read and written bytes, read only now and then
    // The owner of /proc/PID when the real uid was last read from status: a
    // status file costs far more to read than a look at its directory's owner.
    bool owner_known;
    uint32_t owner_uid;
    uint32_t real_uid;
};

// Starts a walk over every process and returns its number (never 0).
uint32_t begin_counter_walk() noexcept;

// The slot holding pid, or the free slot where it would go.
proc_prev_t* prev_slot(int32_t pid) noexcept;

// The free slot for a new process under pid, counted as taken; null when the
// table had no room and the heap refused to grow it (the new process then
// goes unmeasured until there is room). Making room may move the table.
proc_prev_t* add_prev_entry(int32_t pid) noexcept;

// Stamps an entry as seen by the current walk.
void mark_seen(proc_prev_t* e) noexcept;

// A process the walk lists but does not read keeps its counters as they are.
void keep_listed(int32_t pid) noexcept;

// After a walk: forget the processes that have ended.
void drop_unseen_entries() noexcept;

// Back to the static room, every entry forgotten, when the table grew past it.
void release_counter_table() noexcept;

}  // namespace tv
