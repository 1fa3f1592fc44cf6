// The output buffer of a query: set up at its first use, released by
// telvar_cleanup.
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

}  // namespace tv
