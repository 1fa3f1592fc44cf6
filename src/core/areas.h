// The queries added beside the original twelve each own their output buffer
// and their previous readings. This is how the frame reaches them: an output
// buffer set up at its first use and released by telvar_cleanup, and a table
// of hooks that telvar_init (prime) and telvar_cleanup (release) call.
#pragma once

#include <cstdint>

#include "core/strbuf.h"

namespace tv {

// A query's own output buffer. Declare one per query, static in its file,
// with the initial capacity: `query_buffer s_buf{4096};`.
struct query_buffer {
    uint64_t initial_cap;
    strbuf buf{};
    query_buffer* next = nullptr;
    bool listed = false;
};

// Under the library mutex: the buffer, set up at its first use since
// initialisation, reset and ready for a new document.
strbuf* begin_document(query_buffer* qb) noexcept;
// Releases every buffer handed out since initialisation (telvar_cleanup).
void release_query_buffers() noexcept;

// Per-area hooks, called under the library mutex: prime takes the first
// reading at initialisation (so the first query already has rates), release
// drops previous readings and heap tables at cleanup. Either may be null.
struct area_hooks {
    void (*prime)() noexcept;
    void (*release)() noexcept;
};
void prime_added_areas() noexcept;
void release_added_areas() noexcept;

}  // namespace tv
