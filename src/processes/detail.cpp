// One process in depth: everything the kernel tells about one pid. Every file
// is read relative to one handle of its /proc directory, so that all of them
// describe the same process: once it ends, reads through the handle fail
// instead of reaching a new process that got the pid.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/proc_stat.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/table.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "processes/detail.h"
#include "processes/process.h"
#include "processes/stat.h"

namespace tv {
namespace {

query_buffer s_buf{4096};

// ---- previous CPU readings, one per process asked about ----------------------

// A process is known by its pid and its start ticks, so that a new process
// under a reused pid starts again at 0.00.
struct cpu_prev {
    int32_t pid;
    uint64_t start_ticks;
    counter_window<1> ticks;  // its CPU ticks, latest reading and base
};

heap_table<cpu_prev> s_cpu_prev;

// Drops the entries of processes that have ended (or whose pid now names
// another process).
void sweep_ended() noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s_cpu_prev.count; ++i) {
        uint64_t ticks;
        const cpu_prev& e = s_cpu_prev[i];
        if (read_start_ticks(e.pid, ticks) && ticks == e.start_ticks) s_cpu_prev[kept++] = e;
    }
    s_cpu_prev.count = kept;
}

// The entry of the process, added when new; null when the table cannot grow.
cpu_prev* cpu_entry(int32_t pid, uint64_t start_ticks, bool& fresh) noexcept {
    fresh = false;
    for (uint32_t i = 0; i < s_cpu_prev.count; ++i)
        if (s_cpu_prev[i].pid == pid && s_cpu_prev[i].start_ticks == start_ticks)
            return &s_cpu_prev[i];
    if (s_cpu_prev.count == static_cast<uint32_t>(s_cpu_prev.capacity)) sweep_ended();
    cpu_prev* e = s_cpu_prev.push();
    if (!e) return nullptr;
    fresh = true;
    *e = cpu_prev{pid, start_ticks, counter_window<1>{}};
    return e;
}

// Percent of one CPU over the rate window of this process's readings. The
// first look at a process starts from the process walk's readings of it, so
// a process the list has just measured is not 0.00 in depth; 0 when neither
// has read it before.
double cpu_percent_since(int32_t pid, uint64_t start_ticks, uint64_t cpu_ticks,
                         double ticks_per_sec) noexcept {
    bool fresh;
    cpu_prev* e = cpu_entry(pid, start_ticks, fresh);
    if (!e) return 0.0;
    if (fresh) walk_cpu_reading(pid, start_ticks, &e->ticks);
    const uint64_t now[1] = {cpu_ticks};
    window_from from = e->ticks.step(rule_clock(), now);
    uint64_t d;
    if (!counter_diff(from, 0, cpu_ticks, &d)) return 0.0;
    return static_cast<double>(d) / ticks_per_sec / from.seconds * 100.0;
}

// ---- the command line, up to its bound --------------------------------------------

constexpr size_t kCmdlineBound = 256 * 1024;

char* s_cmdline;
size_t s_cmdline_cap;

bool grow_cmdline(size_t cap) noexcept {
    void* grown = std::realloc(s_cmdline, cap);
    if (!grown) return false;
    s_cmdline = static_cast<char*>(grown);
    s_cmdline_cap = cap;
    return true;
}

struct cmdline_text {
    ssize_t err = 0;  // -errno when the file could not be read
    size_t len = 0;   // bytes kept, at most the bound
    bool truncated = false;
};

// Reads the arguments into s_cmdline, growing it as far as the bound plus one
// byte, which tells whether there was more.
cmdline_text read_cmdline(int dirfd) noexcept {
    cmdline_text c;
    int fd = ::openat(dirfd, "cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        c.err = -errno;
        return c;
    }
    size_t got = 0;
    // Stopped with the buffer full: at the bound, or where the heap refused
    // more room; either way there may be more than is shown.
    bool stopped_full = false;
    for (;;) {
        if (s_cmdline_cap - got < 2) {
            size_t want = s_cmdline_cap ? s_cmdline_cap * 2 : 4096;
            if (want > kCmdlineBound + 2) want = kCmdlineBound + 2;
            if (want <= s_cmdline_cap || !grow_cmdline(want)) {
                stopped_full = true;
                break;
            }
        }
        ssize_t n = io::read_fd(fd, s_cmdline + got, s_cmdline_cap - got);
        if (n < 0 && got == 0) c.err = n;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got + 1 < s_cmdline_cap) break;  // the read stopped at the end of the file
    }
    ::close(fd);
    c.len = got > kCmdlineBound ? kCmdlineBound : got;
    c.truncated = stopped_full;
    if (s_cmdline) s_cmdline[c.len] = '\0';
    return c;
}

// The arguments as the kernel holds them, NUL-separated; bytes after the last
// NUL (a process that rewrote its arguments) are one more argument. Null when
// the file could not be read.
void write_cmdline(strbuf* b, const cmdline_text& c) noexcept {
    if (c.err != 0) {
        strbuf_append_literal(b, "\"cmdline\":null,\"cmdline_truncated\":false");
        return;
    }
    strbuf_append_literal(b, "\"cmdline\":[");
    size_t at = 0;
    bool first = true;
    while (at < c.len) {
        const char* arg = s_cmdline + at;
        size_t n = strnlen(arg, c.len - at);
        if (!first) strbuf_append_literal(b, ",");
        first = false;
        strbuf_append_literal(b, "\"");
        strbuf_append_escaped_json(b, arg);
        strbuf_append_literal(b, "\"");
        at += n + 1;
    }
    strbuf_append_literal(b, "],\"cmdline_truncated\":");
    strbuf_append(b, c.truncated ? "true" : "false");
}

// ---- small values that may be missing ---------------------------------------------

void put_key(strbuf* b, const char* key) noexcept {
    strbuf_append_literal(b, ",\"");
    strbuf_append(b, key);
    strbuf_append_literal(b, "\":");
}

void put_u64(strbuf* b, const char* key, const opt_u64& x) noexcept {
    put_key(b, key);
    json_or_null(b, x);
}

void put_text(strbuf* b, const char* key, const char* text) noexcept {
    put_key(b, key);
    if (!text) {
        strbuf_append_literal(b, "null");
        return;
    }
    strbuf_append_literal(b, "\"");
    strbuf_append_escaped_json(b, text);
    strbuf_append_literal(b, "\"");
}

// Keys refused for want of privilege, in document order.
struct denied_keys {
    const char* keys[12];
    int n = 0;
    void note(ssize_t err, const char* key) noexcept {
        if ((err == -EACCES || err == -EPERM) && n < 12) keys[n++] = key;
    }
};

// Labelled numbers of a "Label: value" file, found by table; a missing label
// leaves its value missing.
struct label_field {
    const char* label;
    size_t len;
    opt_u64* out;
};

void scan_labels(const char* text, ssize_t n, const label_field* fields, int count) noexcept {
    Pieces lines(text, n > 0 ? static_cast<size_t>(n) : 0);
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        for (int i = 0; i < count; ++i) {
            if (!piece_starts_with(line, len, fields[i].label, fields[i].len)) continue;
            Scanner in(line + fields[i].len, line + len);
            uint64_t v;
            if (in.unsigned_number(v)) fields[i].out->set(v);
            break;
        }
    }
}

#define LABEL(text, field) {text, sizeof(text) - 1, &field}

// ---- status: owners and context switches ------------------------------------------

struct id_triple {
    opt_u64 real, effective, saved;
};

struct status_info {
    id_triple uids, gids;
    opt_u64 voluntary, involuntary;
};

void scan_ids(const char* line, size_t len, size_t skip, id_triple& ids) noexcept {
    Scanner in(line + skip, line + len);
    uint64_t v;
    if (in.unsigned_number(v)) ids.real.set(v);
    if (in.unsigned_number(v)) ids.effective.set(v);
    if (in.unsigned_number(v)) ids.saved.set(v);
}

status_info read_status(int dirfd) noexcept {
    status_info st;
    char text[8192];
    ssize_t n = io::read_once_at(dirfd, "status", text, sizeof text);
    if (n <= 0) return st;
    const label_field fields[] = {
        LABEL("voluntary_ctxt_switches:", st.voluntary),
        LABEL("nonvoluntary_ctxt_switches:", st.involuntary),
    };
    scan_labels(text, n, fields, 2);
    Pieces lines(text, static_cast<size_t>(n));
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (piece_starts_with(line, len, "Uid:", 4)) scan_ids(line, len, 4, st.uids);
        if (piece_starts_with(line, len, "Gid:", 4)) scan_ids(line, len, 4, st.gids);
    }
    return st;
}

char s_pw_buf[16384];

// The name of the real user, or its number when it has no entry.
void user_name(uint64_t uid, char* out, size_t cap) noexcept {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = io::sys().getpwuid_r(static_cast<uid_t>(uid), &pw, s_pw_buf, sizeof s_pw_buf, &found);
    if (rc == 0 && found && found->pw_name)
        io::copy_text(out, cap, found->pw_name);
    else
        std::snprintf(out, cap, "%llu", static_cast<unsigned long long>(uid));
}

void write_ids(strbuf* b, const char* key, const id_triple& ids) noexcept {
    put_key(b, key);
    strbuf_append_literal(b, "{\"real\":");
    // put_u64 writes its own leading comma, so the first member is written here.
    if (ids.real.has)
        strbuf_append_u64(b, ids.real.v);
    else
        strbuf_append_literal(b, "null");
    put_u64(b, "effective", ids.effective);
    put_u64(b, "saved", ids.saved);
    strbuf_append_literal(b, "}");
}

// ---- links, descriptors, terminal and cgroup ---------------------------------------

// The target of a link in the process directory; null when unreadable.
const char* read_link(int dirfd, const char* name, char* out, size_t cap, ssize_t& err) noexcept {
    ssize_t n = ::readlinkat(dirfd, name, out, cap - 1);
    if (n < 0) {
        err = -errno;
        return nullptr;
    }
    err = 0;
    out[n] = '\0';
    return out;
}

opt_u64 count_fds(int dirfd, ssize_t& err) noexcept {
    opt_u64 count;
    int fd = ::openat(dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = -errno;
        return count;
    }
    err = 0;
    io::DirReader dir(fd);
    uint64_t n = 0;
    while (const char* name = dir.next())
        if (name[0] != '.') ++n;
    count.set(n);
    return count;
}

// The terminal of a tty_nr: pseudo terminals by their major numbers, any other
// character device by the name sysfs gives it. Null when none or not known.
const char* terminal_name(int64_t tty_nr, char* out, size_t cap) noexcept {
    if (tty_nr <= 0) return nullptr;
    uint64_t dev = static_cast<uint64_t>(tty_nr);
    unsigned major = static_cast<unsigned>((dev >> 8) & 0xfff);
    unsigned minor = static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    if (major >= 136 && major <= 143) {
        std::snprintf(out, cap, "pts/%u", (major - 136) * 256 + minor);
        return out;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/uevent", major, minor);
    char text[1024];
    ssize_t n = io::read_file(path, text, sizeof text);
    Pieces lines(text, n > 0 ? static_cast<size_t>(n) : 0);
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (!piece_starts_with(line, len, "DEVNAME=", 8)) continue;
        size_t name_len = len - 8;
        if (name_len && line[len - 1] == '\n') --name_len;
        if (name_len == 0 || name_len >= cap) return nullptr;
        std::memcpy(out, line + 8, name_len);
        out[name_len] = '\0';
        return out;
    }
    return nullptr;
}

// The cgroup a process sits in: its unified-hierarchy path when that places
// it below the root, else the first controller hierarchy that does, else "/".
// Null when the file is unreadable or lists no hierarchy.
const char* cgroup_path(int dirfd, char* out, size_t cap) noexcept {
    char text[4096];
    ssize_t n = io::read_once_at(dirfd, "cgroup", text, sizeof text);
    if (n <= 0) return nullptr;
    const char* unified = nullptr;
    const char* controller = nullptr;
    size_t unified_len = 0, controller_len = 0;
    bool any = false;
    for (const char* line = text; *line;) {
        const char* nl = std::strchr(line, '\n');
        const char* end = nl ? nl : line + std::strlen(line);
        const char* c1 = static_cast<const char*>(std::memchr(line, ':', end - line));
        const char* c2 = c1 ? static_cast<const char*>(std::memchr(c1 + 1, ':', end - c1 - 1)) : nullptr;
        if (c2) {
            any = true;
            const char* path = c2 + 1;
            size_t len = static_cast<size_t>(end - path);
            bool below_root = len > 1;
            if (c1 == line + 1 && line[0] == '0' && c2 == c1 + 1) {
                if (below_root) unified = path, unified_len = len;
            } else if (below_root && !controller) {
                controller = path, controller_len = len;
            }
        }
        line = nl ? nl + 1 : end;
    }
    if (!any) return nullptr;
    const char* pick = unified ? unified : controller;
    size_t len = unified ? unified_len : controller_len;
    if (!pick) pick = "/", len = 1;
    if (len >= cap) len = cap - 1;
    std::memcpy(out, pick, len);
    out[len] = '\0';
    return out;
}

// ---- machine constants ---------------------------------------------------------------

// Boot time in seconds since the epoch from /proc/stat, read once per
// initialisation.
opt_u64 s_boot_time;
bool s_boot_time_read;

bool take_btime(void* ctx, const stat_entry& e) noexcept {
    if (e.kind != stat_entry::counter || std::strcmp(e.key, "btime") != 0) return true;
    if (e.has) static_cast<opt_u64*>(ctx)->set(e.v);
    return false;
}

opt_u64 boot_time() noexcept {
    if (s_boot_time_read) return s_boot_time;
    s_boot_time_read = true;
    read_proc_stat(take_btime, &s_boot_time);
    return s_boot_time;
}

uint64_t positive_sysconf(int name, uint64_t fallback) noexcept {
    long v = io::sys().sysconf(name);
    return v > 0 ? static_cast<uint64_t>(v) : fallback;
}

// ---- memory ---------------------------------------------------------------------------

struct memory_info {
    opt_u64 rss, vms, shared, text, data;
    opt_u64 swap, uss, pss;
};

void read_statm(int dirfd, const stat_line& s, uint64_t page, memory_info& m) noexcept {
    char text[256];
    uint64_t v[6];
    int got = 0;
    if (io::read_once_at(dirfd, "statm", text, sizeof text) > 0) {
        Scanner in(text, text + std::strlen(text));
        while (got < 6 && in.unsigned_number(v[got])) ++got;
    }
    if (got == 6) {
        // size resident shared text lib data, in pages
        m.vms.set(v[0] * page);
        m.rss.set(v[1] * page);
        m.shared.set(v[2] * page);
        m.text.set(v[3] * page);
        m.data.set(v[5] * page);
        return;
    }
    // Without statm the stat line still gives the two sizes.
    if (s.converted >= 7) m.vms.set(s.vsize);
    if (s.converted >= 8) m.rss.set(s.rss_pages > 0 ? static_cast<uint64_t>(s.rss_pages) * page : 0);
}

ssize_t read_rollup(int dirfd, memory_info& m) noexcept {
    char text[4096];
    ssize_t n = io::read_once_at(dirfd, "smaps_rollup", text, sizeof text);
    if (n <= 0) return n;
    opt_u64 pss, swap, clean, dirty, huge;
    const label_field fields[] = {
        LABEL("Pss:", pss),
        LABEL("Swap:", swap),
        LABEL("Private_Clean:", clean),
        LABEL("Private_Dirty:", dirty),
        LABEL("Private_Hugetlb:", huge),
    };
    scan_labels(text, n, fields, 5);
    if (swap.has) m.swap.set(swap.v * 1024);
    if (clean.has || dirty.has) m.uss.set((clean.v + dirty.v + huge.v) * 1024);
    if (pss.has) m.pss.set(pss.v * 1024);
    return n;
}

void write_memory(strbuf* b, const memory_info& m) noexcept {
    strbuf_append_literal(b, ",\"memory\":{\"rss\":");
    if (m.rss.has)
        strbuf_append_u64(b, m.rss.v);
    else
        strbuf_append_literal(b, "null");
    put_u64(b, "vms", m.vms);
    put_u64(b, "shared", m.shared);
    put_u64(b, "text", m.text);
    put_u64(b, "data", m.data);
    put_u64(b, "swap", m.swap);
    put_u64(b, "uss", m.uss);
    put_u64(b, "pss", m.pss);
    strbuf_append_literal(b, "}");
}

// ---- storage and character I/O -----------------------------------------------------

struct io_info {
    opt_u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes;
};

ssize_t read_io(int dirfd, io_info& io) noexcept {
    char text[1024];
    ssize_t n = io::read_once_at(dirfd, "io", text, sizeof text);
    if (n <= 0) return n;
    const label_field fields[] = {
        LABEL("rchar:", io.rchar),
        LABEL("wchar:", io.wchar),
        LABEL("syscr:", io.syscr),
        LABEL("syscw:", io.syscw),
        LABEL("read_bytes:", io.read_bytes),
        LABEL("write_bytes:", io.write_bytes),
    };
    scan_labels(text, n, fields, 6);
    return n;
}

void write_io(strbuf* b, const io_info& io) noexcept {
    strbuf_append_literal(b, ",\"io\":{\"read_bytes_total\":");
    if (io.read_bytes.has)
        strbuf_append_u64(b, io.read_bytes.v);
    else
        strbuf_append_literal(b, "null");
    put_u64(b, "write_bytes_total", io.write_bytes);
    put_u64(b, "read_chars_total", io.rchar);
    put_u64(b, "write_chars_total", io.wchar);
    put_u64(b, "read_syscalls_total", io.syscr);
    put_u64(b, "write_syscalls_total", io.syscw);
    strbuf_append_literal(b, "}");
}

#undef LABEL

// ---- the document -------------------------------------------------------------------

void put_i64(strbuf* b, const char* key, int64_t v, bool has) noexcept {
    put_key(b, key);
    if (has)
        strbuf_append_i64(b, v);
    else
        strbuf_append_literal(b, "null");
}

void put_ticks(strbuf* b, const char* key, int64_t ticks, double tck, bool has) noexcept {
    put_key(b, key);
    if (has)
        strbuf_append_fixed(b, static_cast<double>(ticks < 0 ? 0 : ticks) / tck, 2);
    else
        strbuf_append_literal(b, "null");
}

// Everything the stat line and the two links say, up to the arguments.
void write_head(strbuf* b, int dirfd, int32_t pid, char* stat_text, const stat_line& s,
                denied_keys& denied) noexcept {
    strbuf_append_literal(b, "{\"pid\":");
    strbuf_append_i64(b, pid);
    put_i64(b, "ppid", s.ppid, s.converted >= 2);
    // The name ends at the last ")", which the scan has passed already.
    stat_text[(s.name - stat_text) + s.name_len] = '\0';
    put_text(b, "name", s.name);
    char link[4096];
    ssize_t err;
    put_text(b, "exe", read_link(dirfd, "exe", link, sizeof link, err));
    denied.note(err, "exe");
    put_text(b, "cwd", read_link(dirfd, "cwd", link, sizeof link, err));
    denied.note(err, "cwd");
    strbuf_append_literal(b, ",");
    cmdline_text args = read_cmdline(dirfd);
    denied.note(args.err, "cmdline");
    write_cmdline(b, args);
}

void write_owner(strbuf* b, const status_info& st, const stat_line& s) noexcept {
    char letter[2] = {s.state, '\0'};
    bool scanned = s.converted >= 1;
    put_text(b, "state", scanned ? letter : nullptr);
    put_text(b, "status", scanned ? status_word(s.state) : nullptr);
    char user[64];
    if (st.uids.real.has) user_name(st.uids.real.v, user, sizeof user);
    put_text(b, "user", st.uids.real.has ? user : nullptr);
    write_ids(b, "uids", st.uids);
    write_ids(b, "gids", st.gids);
    char tty[64];
    put_text(b, "terminal", s.converted >= 3 ? terminal_name(s.tty_nr, tty, sizeof tty) : nullptr);
    put_i64(b, "nice", s.nice, s.converted >= 5);
    put_i64(b, "priority", s.priority, s.converted >= 5);
    put_i64(b, "threads", s.threads, s.converted >= 6);
}

void write_times(strbuf* b, int32_t pid, const stat_line& s, uint64_t tck) noexcept {
    double per_sec = static_cast<double>(tck);
    bool started = s.converted >= 7;
    opt_u64 boot = boot_time();
    put_key(b, "start_time");
    if (started && boot.has)
        strbuf_append_fixed(b, static_cast<double>(boot.v) + static_cast<double>(s.start_time) / per_sec, 2);
    else
        strbuf_append_literal(b, "null");
    opt_u64 start;
    if (started) start.set(s.start_time);
    put_u64(b, "start_ticks", start);

    strbuf_append_literal(b, ",\"cpu_times\":{\"user\":");
    if (s.converted >= 3)
        strbuf_append_fixed(b, static_cast<double>(s.utime) / per_sec, 2);
    else
        strbuf_append_literal(b, "null");
    put_ticks(b, "system", static_cast<int64_t>(s.stime), per_sec, s.converted >= 4);
    put_ticks(b, "children_user", s.cutime, per_sec, s.converted >= 5);
    put_ticks(b, "children_system", s.cstime, per_sec, s.converted >= 5);
    strbuf_append_literal(b, "}");

    put_key(b, "cpu_percent");
    if (started && s.converted >= 4)
        strbuf_append_fixed(b, cpu_percent_since(pid, s.start_time, s.utime + s.stime, per_sec), 2);
    else
        strbuf_append_literal(b, "null");
}

void write_tail(strbuf* b, int dirfd, const status_info& st, const denied_keys& denied) noexcept {
    strbuf_append_literal(b, ",\"context_switches\":{\"voluntary\":");
    if (st.voluntary.has)
        strbuf_append_u64(b, st.voluntary.v);
    else
        strbuf_append_literal(b, "null");
    put_u64(b, "involuntary", st.involuntary);
    strbuf_append_literal(b, "}");
    char path[4096];
    put_text(b, "cgroup", cgroup_path(dirfd, path, sizeof path));
    strbuf_append_literal(b, ",\"denied\":[");
    for (int i = 0; i < denied.n; ++i) {
        if (i) strbuf_append_literal(b, ",");
        strbuf_append_literal(b, "\"");
        strbuf_append(b, denied.keys[i]);
        strbuf_append_literal(b, "\"");
    }
    strbuf_append_literal(b, "]}");
}

void write_process(strbuf* b, int dirfd, int32_t pid, char* stat_text, const stat_line& s) noexcept {
    denied_keys denied;
    write_head(b, dirfd, pid, stat_text, s, denied);
    status_info st = read_status(dirfd);
    write_owner(b, st, s);

    ssize_t err;
    opt_u64 fds = count_fds(dirfd, err);
    denied.note(err, "fds");
    put_u64(b, "fds", fds);

    write_times(b, pid, s, positive_sysconf(_SC_CLK_TCK, 100));

    memory_info m;
    read_statm(dirfd, s, positive_sysconf(_SC_PAGESIZE, 4096), m);
    ssize_t rollup = read_rollup(dirfd, m);
    denied.note(rollup, "memory.swap");
    denied.note(rollup, "memory.uss");
    denied.note(rollup, "memory.pss");
    write_memory(b, m);

    io_info io;
    denied.note(read_io(dirfd, io), "io");
    write_io(b, io);

    write_tail(b, dirfd, st, denied);
}

}  // namespace

void release_process_detail() noexcept {
    s_cpu_prev.release();
    std::free(s_cmdline);
    s_cmdline = nullptr;
    s_cmdline_cap = 0;
    s_boot_time = opt_u64{};
    s_boot_time_read = false;
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_process(int32_t pid) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    char text[4096];
    stat_line s;
    int dirfd = open_process(pid, text, sizeof text, s);
    if (dirfd < 0) return "{}";
    write_process(b, dirfd, pid, text, s);
    ::close(dirfd);
    return strbuf_text_or(b, "{}");
}
