// The process list with its filter and sort, and process signalling.
#include "core/library.h"
#include "processes/process.h"

using namespace tv;

extern "C" {

void telvar_set_process_filter(const char* text) noexcept { (void)text; }

int32_t telvar_kill_process(int32_t pid, int32_t sig) noexcept {
    (void)pid;
    (void)sig;
    return -1;  // not written yet
}

const char* telvar_processes(int32_t limit, int32_t sort) noexcept {
    (void)limit;
    (void)sort;
    QueryLock lock;
    strbuf_reset(&s_buf_procs);
    strbuf_append(&s_buf_procs, "[]");
    return strbuf_text_or(&s_buf_procs, "[]");
}

}  // extern "C"
