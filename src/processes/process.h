#pragma once
#include <cstdint>

#include "core/strbuf.h"
#include "telvar.h"

// The members of one process object, without braces.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* proc) noexcept;

// Orderings in qsort's shape over whole records.
int cmp_proc_cpu(const void* a, const void* b) noexcept;
int cmp_proc_mem(const void* a, const void* b) noexcept;
int cmp_proc_pid(const void* a, const void* b) noexcept;
int cmp_proc_name(const void* a, const void* b) noexcept;

namespace tv {

// Scratch of the process list and tree: positions in s_procs, ordered in
// place of whole-record copies. Used only while s_mutex is held.
extern uint16_t s_proc_order[TELVAR_MAX_PROCS];

// Writes into order the positions in s_procs of the records that pass the
// process filter, in the collector's order, and returns their number.
// Call with s_mutex held.
int filter_processes(uint16_t* order) noexcept;

// Puts the first `keep` of count positions in s_procs in the order that sorting
// the records themselves with cmp gives; the rest are left in any order.
// Records whose keys are equal under cmp keep the collector's order.
void sort_processes(uint16_t* order, int count, int keep,
                    int (*cmp)(const void*, const void*)) noexcept;

}  // namespace tv
