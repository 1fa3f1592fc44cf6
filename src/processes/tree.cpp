// The process tree: a forest of parent and child nodes.
#include "core/library.h"
#include "processes/process.h"

using namespace tv;

extern "C" const char* telvar_process_tree(int32_t limit) noexcept {
    (void)limit;
    QueryLock lock;
    strbuf_reset(&s_buf_tree);
    strbuf_append(&s_buf_tree, "[]");
    return strbuf_text_or(&s_buf_tree, "[]");
}
