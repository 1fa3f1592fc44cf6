// The output buffers of the queries, listed as they are first used.
#include "core/query_buffer.h"

namespace tv {

namespace {

query_buffer* s_listed_buffers;

}  // namespace

strbuf* begin_document(query_buffer* qb) noexcept {
    if (!qb->listed) {
        strbuf_init(&qb->buf, qb->initial_cap);
        qb->next = s_listed_buffers;
        s_listed_buffers = qb;
        qb->listed = true;
    } else if (!qb->buf.data) {
        // Setup failed last time: try again rather than stay empty for good.
        strbuf_init(&qb->buf, qb->initial_cap);
    }
    strbuf_reset(&qb->buf);
    return &qb->buf;
}

void release_query_buffers() noexcept {
    for (query_buffer* qb = s_listed_buffers; qb;) {
        query_buffer* next = qb->next;
        strbuf_free(&qb->buf);
        qb->next = nullptr;
        qb->listed = false;
        qb = next;
    }
    s_listed_buffers = nullptr;
}

}  // namespace tv
