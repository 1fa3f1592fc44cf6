// Every thread of one process (telvar_threads): the stat line of each task,
// with a CPU share over the rate window: each thread keeps two readings of
// its ticks, each beside the machine's ticks at that reading, as the process
// walk does for processes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "core/window.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "processes/stat.h"
#include "processes/threads.h"

namespace tv {
namespace {

query_buffer s_buf{8192};

// A process asked about, known by its pid and start ticks: another process
// under the pid starts afresh.
struct thread_window {
    int32_t pid;
    uint64_t start_ticks;
};

// The readings of one thread. A thread is known by its tid and its own
// start, so a new thread under a reused tid starts afresh.
struct thread_prev {
    int32_t pid;
    int32_t tid;
    uint64_t start_ticks;
    counter_window<2> cpu;  // its CPU ticks and the machine's at each reading
};

heap_table<thread_window, hooked_heap> s_windows;
heap_table<thread_prev, hooked_heap> s_prev;  // ordered by pid, then tid
heap_table<thread_prev, hooked_heap> s_now;   // this reading, ordered by tid
heap_table<int32_t, hooked_heap> s_tids;      // the listing of the task directory

bool before(const thread_prev& a, const thread_prev& b) noexcept {
    return a.pid != b.pid ? a.pid < b.pid : a.tid < b.tid;
}

// The percent of one CPU a thread used over its rate window: its ticks over
// all the machine's ticks, times the CPUs, as the process walk counts shares
// (100 = one CPU busy). False before the thread has a base reading: a share
// is measured over at least the quarter second of the window, never over the
// moments since a first reading.
bool thread_share(thread_prev& e, uint64_t ticks, uint64_t machine, int cpus,
                  double& percent) noexcept {
    const uint64_t now[2] = {ticks, machine};
    window_from from = e.cpu.step(rule_clock(), now);
    uint64_t d_ticks, d_machine;
    if (e.cpu.base_ns == 0 || !counter_diff(from, 0, ticks, &d_ticks) ||
        !counter_diff(from, 1, machine, &d_machine) || d_machine == 0)
        return false;
    percent = static_cast<double>(d_ticks) * 100.0 * cpus / static_cast<double>(d_machine);
    return true;
}

// Forgets processes that have ended, with their threads.
void sweep_windows() noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_windows.count; ++i) {
        thread_window w = s_windows.data[i];
        uint64_t ticks;
        if (read_start_ticks(w.pid, ticks) && ticks == w.start_ticks) {
            s_windows.data[kept++] = w;
            continue;
        }
        uint32_t to = 0;
        for (uint32_t j = 0; j < s_prev.count; ++j)
            if (s_prev.data[j].pid != w.pid) s_prev.data[to++] = s_prev.data[j];
        s_prev.count = to;
    }
    s_windows.count = kept;
}

// The window of the process; *fresh when it is new (or another process now
// has the pid). Null when the table cannot grow.
thread_window* window_of(int32_t pid, uint64_t start_ticks, bool& fresh) noexcept {
    fresh = false;
    for (uint32_t i = 0; i < s_windows.count; ++i) {
        thread_window& w = s_windows.data[i];
        if (w.pid != pid) continue;
        if (w.start_ticks != start_ticks) {
            w = thread_window{pid, start_ticks};
            fresh = true;
        }
        return &w;
    }
    sweep_windows();
    thread_window* w = s_windows.push();
    if (!w) return nullptr;
    *w = thread_window{pid, start_ticks};
    fresh = true;
    return w;
}

// The previous readings of pid's threads: [first, last).
void previous_range(int32_t pid, thread_prev*& first, thread_prev*& last) noexcept {
    thread_prev key{pid, 0, 0, {}};
    thread_prev* end = s_prev.data + s_prev.count;
    first = std::lower_bound(s_prev.data, end, key, before);
    key.tid = INT32_MAX;
    last = std::upper_bound(first, end, key, before);
}

const thread_prev* previous(const thread_prev* first, const thread_prev* last, int32_t tid,
                            uint64_t start) noexcept {
    thread_prev key{first == last ? 0 : first->pid, tid, 0, {}};
    const thread_prev* p = std::lower_bound(first, last, key, before);
    return p != last && p->tid == tid && p->start_ticks == start ? p : nullptr;
}

// Puts this reading in place of the previous one of the process.
void keep_reading(int32_t pid) noexcept {
    thread_prev *first, *last;
    previous_range(pid, first, last);
    uint32_t at = static_cast<uint32_t>(first - s_prev.data);
    uint32_t old_n = static_cast<uint32_t>(last - first);
    uint32_t tail = s_prev.count - at - old_n;
    uint32_t need = s_prev.count - old_n + s_now.count;
    if (!s_prev.reserve(need)) return;
    std::memmove(s_prev.data + at + s_now.count, s_prev.data + at + old_n,
                 tail * sizeof(thread_prev));
    if (s_now.count) std::memcpy(s_prev.data + at, s_now.data, s_now.count * sizeof(thread_prev));
    s_prev.count = need;
}

// Field n (man-page numbering, 3 the state) of the stat line's tail, which
// starts past the name's ")".
bool stat_field(const char* tail, int n, int64_t& out) noexcept {
    const char* p = tail;
    for (int field = 3; field < n; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ' && *p != '\n') ++p;
        if (!*p || *p == '\n') return false;
    }
    Scanner in(p, p + std::strlen(p));
    return in.signed_number(out);
}

// e: the thread's readings, taking this one; null when there was no room.
void write_thread(strbuf* b, bool first, int32_t tid, char* text, const stat_line& s,
                  thread_prev* e, uint64_t machine, int cpus, double tck) noexcept {
    strbuf_append(b, first ? "{\"tid\":" : ",{\"tid\":");
    strbuf_append_i64(b, tid);
    text[(s.name - text) + s.name_len] = '\0';
    strbuf_append_literal(b, ",\"name\":");
    json_text_or_null(b, s.name);
    char letter[2] = {s.state, '\0'};
    bool scanned = s.converted >= 1;
    strbuf_append_literal(b, ",\"state\":");
    json_text_or_null(b, scanned ? letter : nullptr);
    strbuf_append_literal(b, ",\"status\":");
    json_text_or_null(b, scanned ? status_word(s.state) : nullptr);
    double pct = 0;
    bool known = e && s.converted >= 4 && machine != 0 &&
                 thread_share(*e, s.utime + s.stime, machine, cpus, pct);
    strbuf_append_literal(b, ",\"cpu_percent\":");
    json_fixed_or_null(b, known, pct, 2);
    strbuf_append_literal(b, ",\"cpu_times\":{\"user\":");
    json_fixed_or_null(b, s.converted >= 3, static_cast<double>(s.utime) / tck, 2);
    strbuf_append_literal(b, ",\"system\":");
    json_fixed_or_null(b, s.converted >= 4, static_cast<double>(s.stime) / tck, 2);
    strbuf_append_literal(b, "},\"last_cpu\":");
    int64_t cpu = 0;
    bool has_cpu = stat_field(text + (s.name - text) + s.name_len + 1, 39, cpu) && cpu >= 0;
    if (has_cpu)
        strbuf_append_i64(b, cpu);
    else
        json_null(b);
    strbuf_append_literal(b, ",\"nice\":");
    if (s.converted >= 5)
        strbuf_append_i64(b, s.nice);
    else
        json_null(b);
    strbuf_append_literal(b, ",\"priority\":");
    if (s.converted >= 5)
        strbuf_append_i64(b, s.priority);
    else
        json_null(b);
    strbuf_append_literal(b, "}");
}

void write_threads(strbuf* b, int dirfd, int32_t pid, uint64_t start_ticks) noexcept {
    uint64_t machine = machine_ticks(-1);
    bool fresh;
    thread_window* w = window_of(pid, start_ticks, fresh);
    long cpus_l = io::sys().sysconf(_SC_NPROCESSORS_ONLN);
    int cpus = cpus_l > 0 ? static_cast<int>(cpus_l) : 1;
    long tck_l = io::sys().sysconf(_SC_CLK_TCK);
    double tck = tck_l > 0 ? static_cast<double>(tck_l) : 100.0;
    thread_prev *first = nullptr, *last = nullptr;
    if (!fresh) previous_range(pid, first, last);

    strbuf_append_literal(b, "{\"pid\":");
    strbuf_append_i64(b, pid);
    strbuf_append_literal(b, ",\"threads\":[");
    s_now.clear();
    int taskfd = ::openat(dirfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    io::DirReader dir(taskfd);
    s_tids.clear();
    while (const char* name = dir.next()) {
        int32_t tid = io::whole_name(name);
        int32_t* slot = tid > 0 ? s_tids.push() : nullptr;
        if (slot) *slot = tid;
    }
    std::sort(s_tids.data, s_tids.data + s_tids.count);
    bool any = false;
    for (uint32_t i = 0; i < s_tids.count; ++i) {
        int32_t tid = s_tids.data[i];
        char rel[48];
        std::snprintf(rel, sizeof rel, "%d/stat", static_cast<int>(tid));
        char text[1024];
        stat_line s;
        if (io::read_once_at(taskfd, rel, text, sizeof text) <= 0 || !parse_stat(text, s))
            continue;  // ended since the listing
        const thread_prev* was = fresh || !w ? nullptr : previous(first, last, tid, s.start_time);
        thread_prev* now = w ? s_now.push() : nullptr;
        if (now) *now = was ? *was : thread_prev{pid, tid, s.start_time, {}};
        write_thread(b, !any, tid, text, s, now, machine, cpus, tck);
        any = true;
    }
    strbuf_append_literal(b, "]}");
    if (w) keep_reading(pid);
}

}  // namespace

void threads_release() noexcept {
    s_windows.release();
    s_prev.release();
    s_now.release();
    s_tids.release();
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_threads(int32_t pid) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    char text[1024];
    stat_line s;
    int dirfd = open_process(pid, text, sizeof text, s);
    if (dirfd < 0) return "{}";
    write_threads(b, dirfd, pid, s.converted >= 7 ? s.start_time : 0);
    ::close(dirfd);
    return strbuf_text_or(b, "{}");
}
