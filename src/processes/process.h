#pragma once
#include "core/strbuf.h"
#include "telvar.h"

// The members of one process object, without braces.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* proc) noexcept;

// Orderings in qsort's shape over whole records.
int cmp_proc_cpu(const void* a, const void* b) noexcept;
int cmp_proc_mem(const void* a, const void* b) noexcept;
int cmp_proc_pid(const void* a, const void* b) noexcept;
int cmp_proc_name(const void* a, const void* b) noexcept;
