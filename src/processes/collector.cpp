// The process walk: one reading of every process under /proc, with CPU shares
// and storage I/O rates over the rate window of each process's counters.
//
// This runs every second on machines with thousands of processes, so each
// per-process file is one openat relative to the /proc handle plus one read,
// previous counters sit in a small hash table, and user names are cached.
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/exposition.h"
#include "core/window.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"
#include "processes/process.h"
#include "processes/stat.h"

// Numbers are written without printf: this runs for every process of every list.
void serialize_proc_fields(strbuf* b, const telvar_proc_t* p) noexcept {
    strbuf_append_literal(b, "\"pid\":");
    strbuf_append_i64(b, p->pid);
    strbuf_append_literal(b, ",\"name\":\"");
    strbuf_append_escaped_json(b, p->name);
    strbuf_append_literal(b, "\",\"cpu_percent\":");
    strbuf_append_fixed(b, p->cpu_percent, 2);
    strbuf_append_literal(b, ",\"memory_bytes\":");
    strbuf_append_u64(b, p->memory_bytes);
    strbuf_append_literal(b, ",\"memory_percent\":");
    strbuf_append_fixed(b, p->memory_percent, 2);
    strbuf_append_literal(b, ",\"status\":\"");
    strbuf_append_escaped_json(b, p->status);
    strbuf_append_literal(b, "\",\"command\":\"");
    strbuf_append_escaped_json(b, p->command);
    strbuf_append_literal(b, "\",\"ppid\":");
    strbuf_append_i64(b, p->ppid);
    strbuf_append_literal(b, ",\"user\":\"");
    strbuf_append_escaped_json(b, p->user);
    strbuf_append_literal(b, "\",\"threads\":");
    strbuf_append_i64(b, p->threads);
    strbuf_append_literal(b, ",\"read_bytes_sec\":");
    strbuf_append_u64(b, p->read_bytes_sec);
    strbuf_append_literal(b, ",\"write_bytes_sec\":");
    strbuf_append_u64(b, p->write_bytes_sec);
}

int cmp_proc_cpu(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const telvar_proc_t*>(a);
    const auto* y = static_cast<const telvar_proc_t*>(b);
    if (x->cpu_percent > y->cpu_percent) return -1;
    if (x->cpu_percent < y->cpu_percent) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

int cmp_proc_mem(const void* a, const void* b) noexcept {
    const auto* x = static_cast<const telvar_proc_t*>(a);
    const auto* y = static_cast<const telvar_proc_t*>(b);
    if (x->memory_bytes > y->memory_bytes) return -1;
    if (x->memory_bytes < y->memory_bytes) return 1;
    return (x->pid > y->pid) - (x->pid < y->pid);
}

int cmp_proc_pid(const void* a, const void* b) noexcept {
    return static_cast<const telvar_proc_t*>(a)->pid - static_cast<const telvar_proc_t*>(b)->pid;
}

int cmp_proc_name(const void* a, const void* b) noexcept {
    return strcasecmp(static_cast<const telvar_proc_t*>(a)->name,
                      static_cast<const telvar_proc_t*>(b)->name);
}

namespace tv {
namespace {

// ---- previous counters --------------------------------------------------------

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

// Open addressing with linear probing, at most half full. The table starts in
// static room that serves an ordinary machine and moves to the heap, twice the
// size each time, while more processes live at once; it shrinks back only in
// release_process_counters.
constexpr uint32_t kStaticSlots = 4096;
constexpr int kStaticShift = 20;            // 32 - log2(kStaticSlots)
constexpr uint32_t kMostSlots = 1u << 24;  // far above any pid_max

proc_prev_t s_prev_static[kStaticSlots];
proc_prev_t* s_proc_prev = s_prev_static;
uint32_t s_prev_slots = kStaticSlots;  // a power of two
int s_prev_shift = kStaticShift;       // 32 - log2(s_prev_slots)
int32_t s_proc_prev_count;
uint32_t s_walk;             // number of the current walk
int32_t s_prev_seen_count;   // entries stamped by the current walk

// Walks and the release of the counter table at cleanup exclude each other, so
// that a host's direct call never meets a table being freed.
pthread_mutex_t s_walk_mutex = PTHREAD_MUTEX_INITIALIZER;

uint32_t home_slot(int32_t pid) noexcept {
    return (static_cast<uint32_t>(pid) * 2654435761u) >> s_prev_shift;
}

// The slot holding pid, or the free slot where it would go.
proc_prev_t* prev_slot(int32_t pid) noexcept {
    uint32_t i = home_slot(pid);
    for (;;) {
        proc_prev_t* e = &s_proc_prev[i];
        if (e->pid == pid || e->pid == 0) return e;
        i = (i + 1) & (s_prev_slots - 1);
    }
}

// Room for one more entry: a half-full table doubles on the heap. False when
// the heap refuses; the new process then goes unmeasured until there is room.
bool prev_room() noexcept {
    if (static_cast<uint32_t>(s_proc_prev_count) < s_prev_slots / 2) return true;
    if (s_prev_slots >= kMostSlots) return false;
    uint32_t slots = s_prev_slots * 2;
    auto* grown = static_cast<proc_prev_t*>(std::calloc(slots, sizeof(proc_prev_t)));
    if (!grown) return false;
    proc_prev_t* old = s_proc_prev;
    uint32_t old_slots = s_prev_slots;
    s_proc_prev = grown;
    s_prev_slots = slots;
    --s_prev_shift;
    for (uint32_t i = 0; i < old_slots; ++i)
        if (old[i].pid != 0) *prev_slot(old[i].pid) = old[i];
    if (old != s_prev_static) std::free(old);
    return true;
}

void mark_seen(proc_prev_t* e) noexcept {
    if (e->seen != s_walk) {
        e->seen = s_walk;
        ++s_prev_seen_count;
    }
}

// A process the walk lists but does not read keeps its counters as they are.
void keep_listed(int32_t pid) noexcept {
    proc_prev_t* e = prev_slot(pid);
    if (e->pid == pid) mark_seen(e);
}

// Empties slot i and moves the later entries of its probe run back into the
// hole where they may go, so every entry stays reachable from its home slot.
void erase_slot(uint32_t i) noexcept {
    uint32_t mask = s_prev_slots - 1;
    for (uint32_t j = (i + 1) & mask; s_proc_prev[j].pid != 0; j = (j + 1) & mask) {
        uint32_t home = home_slot(s_proc_prev[j].pid);
        // An entry whose home lies cyclically in (i, j] cannot move before it.
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        s_proc_prev[i] = s_proc_prev[j];
        i = j;
    }
    s_proc_prev[i] = proc_prev_t{};
}

// After a walk: forget the processes that have ended. An entry moved back into
// a slot already passed was seen, so one pass finds every unseen entry.
void drop_unseen_entries() noexcept {
    if (s_prev_seen_count == s_proc_prev_count) return;
    for (uint32_t i = 0; i < s_prev_slots; ++i)
        while (s_proc_prev[i].pid != 0 && s_proc_prev[i].seen != s_walk) {
            erase_slot(i);
            --s_proc_prev_count;
        }
}

// ---- user names ----------------------------------------------------------------

// Who a file is, to notice when it was replaced or edited.
struct file_identity {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

bool same_time(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const file_identity& a, const file_identity& b) noexcept {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

file_identity identify(const char* path) noexcept {
    file_identity id{};
    char full[1024];
    struct stat st;
    if (!io::resolve(path, full, sizeof full) || ::stat(full, &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// Names found in the password database stay cached while /etc/passwd and
// /etc/nsswitch.conf stay the same files with the same contents and the lookup
// function is the same. A uid without an entry (or a failed lookup) is cached
// for the current walk only: an entry may appear without /etc/passwd changing
// (a dynamic user from another name service).
struct user_entry {
    uint32_t uid;
    uint32_t walk;  // 0: valid across walks; else the walk it is valid for
    bool used;
    char name[64];
};

constexpr int kUserSlots = 512;
constexpr int kUserCapacity = 256;

user_entry s_users[kUserSlots];
int s_users_count;
file_identity s_passwd_id, s_nsswitch_id;
decltype(io::sys_calls::getpwuid_r) s_users_lookup;
char s_pw_buf[16384];

void clear_users() noexcept {
    std::memset(s_users, 0, sizeof s_users);
    s_users_count = 0;
}

void check_user_cache() noexcept {
    file_identity passwd = identify("/etc/passwd");
    file_identity nsswitch = identify("/etc/nsswitch.conf");
    auto lookup = io::sys().getpwuid_r;
    if (!same_file(passwd, s_passwd_id) || !same_file(nsswitch, s_nsswitch_id) ||
        lookup != s_users_lookup) {
        clear_users();
        s_passwd_id = passwd;
        s_nsswitch_id = nsswitch;
        s_users_lookup = lookup;
    }
}

user_entry* user_slot(uint32_t uid) noexcept {
    uint32_t i = (uid * 2654435761u) >> 23;  // 32 - log2(kUserSlots)
    for (;;) {
        user_entry* e = &s_users[i];
        if (!e->used || e->uid == uid) return e;
        i = (i + 1) & (kUserSlots - 1);
    }
}

void lookup_user(uint32_t uid, char* out, size_t cap) noexcept {
    user_entry* e = user_slot(uid);
    if (e->used && (e->walk == 0 || e->walk == s_walk)) {
        io::copy_text(out, cap, e->name);
        return;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = io::sys().getpwuid_r(uid, &pw, s_pw_buf, sizeof s_pw_buf, &found);
    bool named = rc == 0 && found && found->pw_name;
    if (named)
        io::copy_text(out, cap, found->pw_name);
    else
        std::snprintf(out, cap, "%u", uid);

    if (!e->used && s_users_count >= kUserCapacity) {
        clear_users();
        e = user_slot(uid);
    }
    if (!e->used) ++s_users_count;
    e->used = true;
    e->uid = uid;
    e->walk = named ? 0 : s_walk;
    io::copy_text(e->name, sizeof e->name, out);
}

// ---- the per-process files --------------------------------------------------------

// "<pid>/" followed by leaf, relative to the /proc handle.
struct proc_path {
    char text[32];
    size_t base;
    explicit proc_path(int32_t pid) noexcept {
        char digits[12];
        size_t n = 0;
        uint32_t v = static_cast<uint32_t>(pid);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        text[n] = '/';
        base = n + 1;
    }
    const char* leaf(const char* name) noexcept {
        io::copy_text(text + base, sizeof text - base, name);
        return text;
    }
};

// A kernel thread's command line reads empty, so its file is not opened.
void read_command(int procfd, proc_path& path, bool kernel_thread, telvar_proc_t* rec) noexcept {
    ssize_t n = kernel_thread ? 0
                              : io::read_once_at(procfd, path.leaf("cmdline"), rec->command,
                                                 sizeof rec->command);
    if (n <= 0) {
        std::snprintf(rec->command, sizeof rec->command, "[%s]", rec->name);
        return;
    }
    // Arguments are NUL-separated; the last byte normally ends the last one.
    for (ssize_t i = 0; i + 1 < n; ++i)
        if (rec->command[i] == '\0') rec->command[i] = ' ';
}

// The real uid from the status file; false when it has no Uid line.
bool read_real_uid(int procfd, proc_path& path, uint32_t* uid) noexcept {
    // The Uid line comes within the first few hundred bytes of the file.
    char buf[4096];
    ssize_t n = io::read_once_at(procfd, path.leaf("status"), buf, sizeof buf);
    Pieces lines(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        if (!piece_starts_with(line, len, "Uid:", 4)) continue;
        Scanner in(line + 4, line + len);
        uint64_t v;
        if (!in.unsigned_number(v)) return false;
        *uid = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

// The owner's name. A process's real uid seldom changes, and when it does
// (setuid, setresuid) the owner of its /proc directory changes with it, so
// status is read again only when that owner differs from the one seen when
// it was last read. e: the process's counter entry, or null.
void read_user(int procfd, proc_path& path, telvar_proc_t* rec, proc_prev_t* e) noexcept {
    struct stat st;
    bool owner = fstatat(procfd, path.leaf(""), &st, 0) == 0;
    uint32_t uid;
    if (e && owner && e->owner_known && e->owner_uid == st.st_uid) {
        lookup_user(e->real_uid, rec->user, sizeof rec->user);
        return;
    }
    if (read_real_uid(procfd, path, &uid)) {
        lookup_user(uid, rec->user, sizeof rec->user);
        if (e && owner) {
            e->owner_known = true;
            e->owner_uid = st.st_uid;
            e->real_uid = uid;
        }
    }
    if (rec->user[0] == '\0') io::copy_text(rec->user, sizeof rec->user, "unknown");
}

struct io_counters {
    bool readable = false;
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
};

io_counters read_io(int procfd, proc_path& path) noexcept {
    io_counters c;
    char buf[1024];
    // A read that fails (another user's process) counts like a file that does
    // not open, so no counters of 0 get stored in place of the real ones.
    ssize_t n = io::read_once_at(procfd, path.leaf("io"), buf, sizeof buf);
    if (n < 0) return c;
    c.readable = true;
    Pieces lines(buf, static_cast<size_t>(n));
    const char* line;
    size_t len;
    while (lines.next(line, len)) {
        uint64_t v;
        if (piece_starts_with(line, len, "read_bytes:", 11)) {
            Scanner in(line + 11, line + len);
            if (in.unsigned_number(v)) c.read_bytes = v;
        } else if (piece_starts_with(line, len, "write_bytes:", 12)) {
            Scanner in(line + 12, line + len);
            if (in.unsigned_number(v)) c.write_bytes = v;
        }
    }
    return c;
}

// Resident pages as statm's second number gives them: the stat line's count
// lags behind on current kernels (it is folded in per thread now and then),
// while statm sums the counters at the moment of reading, as ps and VmRSS do.
// -1 when the file is missing or its first two numbers do not scan.
int64_t statm_resident_pages(int procfd, proc_path& path) noexcept {
    char buf[256];
    ssize_t n = io::read_once_at(procfd, path.leaf("statm"), buf, sizeof buf);
    if (n <= 0) return -1;
    Scanner in(buf, buf + n);
    uint64_t size, resident;
    if (!in.unsigned_number(size) || !in.unsigned_number(resident)) return -1;
    return resident > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<int64_t>(resident);
}

uint64_t resident_bytes(int64_t pages, uint64_t page_size) noexcept {
    if (pages <= 0) return 0;
    uint64_t p = static_cast<uint64_t>(pages);
    return p > UINT64_MAX / page_size ? UINT64_MAX : p * page_size;
}

uint64_t rate(uint64_t diff, double elapsed) noexcept {
    double r = static_cast<double>(diff) / elapsed;
    return r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(r);
}

struct walk_settings {
    uint64_t machine_ticks;  // the machine's tick total at this walk
    uint64_t page_size;
    int32_t cpus;
    uint64_t total_mem;
    reading_clock clock;
};

// Of the library's own walk: the settings, and per record the costly fields
// still to read (complete_processes reads them for the records that reach
// an output).
walk_settings s_last_walk;
heap_table<uint8_t> s_pending;
// Beside each record of the library's table, what its stat line gives beyond
// telvar_proc_t, whose layout hosts compile against.
heap_table<proc_times> s_times;

// Processes by state letter: counted during a walk of the library's table,
// kept with the time it ended for the metrics, which need no walk of their
// own when one has just been made.
uint64_t s_states_walking[128];
uint64_t s_states[128];
timespec s_states_when;
bool s_states_valid;

// Rates from the I/O counters read now over the entry's rate window.
void take_io(int procfd, proc_path& path, proc_prev_t* e, const walk_settings& w,
             telvar_proc_t* rec) noexcept {
    io_counters io = read_io(procfd, path);
    if (!io.readable) return;
    const uint64_t now[2] = {io.read_bytes, io.write_bytes};
    window_from from = e->io.step(w.clock, now);
    uint64_t d;
    if (counter_diff(from, 0, io.read_bytes, &d)) rec->read_bytes_sec = rate(d, from.seconds);
    if (counter_diff(from, 1, io.write_bytes, &d)) rec->write_bytes_sec = rate(d, from.seconds);
}

// The CPU share over the entry's rate window; 100 means one CPU fully busy.
double cpu_share(proc_prev_t* e, uint64_t ticks, const walk_settings& w) noexcept {
    const uint64_t now[2] = {ticks, w.machine_ticks};
    window_from from = e->cpu.step(w.clock, now);
    uint64_t d_ticks, d_machine;
    if (!counter_diff(from, 0, ticks, &d_ticks)) return 0.0;
    if (!counter_diff(from, 1, w.machine_ticks, &d_machine) || d_machine == 0) d_machine = 1;
    return static_cast<double>(d_ticks) * 100.0 * w.cpus / static_cast<double>(d_machine);
}

// The counter entry of a process after this walk's reading of it, or null
// when the table had no room for a new one. Fills rec's CPU share, and its
// I/O rates where the I/O counters are read now: when `fields` asks for
// them, for a process seen for the first time (the base of its later rates)
// and for one that has run since the last walk. *io_left says they were not.
proc_prev_t* update_counters(int procfd, proc_path& path, const stat_line& s,
                             const walk_settings& w, unsigned fields, telvar_proc_t* rec,
                             bool* io_left) noexcept {
    int32_t pid = rec->pid;
    uint64_t ticks = s.utime + s.stime;
    proc_prev_t* e = prev_slot(pid);
    if (e->pid == pid && e->start_time == s.start_time) {
        bool ran = ticks != e->cpu.latest.v[0];
        rec->cpu_percent = cpu_share(e, ticks, w);
        mark_seen(e);
        if ((fields & kFieldIO) || ran || !e->io.known())
            take_io(procfd, path, e, w, rec);
        else
            *io_left = true;
        return e;
    }
    // A new process under a pid that an ended one had takes over its entry;
    // any other new process needs room, and making room may move the table,
    // so its slot is looked up only afterwards.
    bool reused = e->pid == pid;
    if (!reused && !prev_room()) return nullptr;
    if (!reused) {
        e = prev_slot(pid);
        ++s_proc_prev_count;
    }
    uint32_t seen = e->seen;
    *e = proc_prev_t{};
    e->pid = pid;
    e->seen = seen;
    e->start_time = s.start_time;
    cpu_share(e, ticks, w);
    mark_seen(e);
    take_io(procfd, path, e, w, rec);
    return e;
}

void set_resident(telvar_proc_t* rec, int64_t pages, const walk_settings& w) noexcept {
    rec->memory_bytes = resident_bytes(pages, w.page_size);
    rec->memory_percent =
        w.total_mem != 0
            ? static_cast<double>(rec->memory_bytes) * 100.0 / static_cast<double>(w.total_mem)
            : 0.0;
}

// Reads the costly fields of one process that `fields` names (of the I/O
// counters only with a counter entry). e: its counter entry, or null. A
// kernel thread has no command line and no resident pages: its files would
// read empty.
void read_fields(int procfd, proc_path& path, unsigned fields, bool kernel_thread,
                 const walk_settings& w, telvar_proc_t* rec, proc_prev_t* e) noexcept {
    if ((fields & kFieldResident) && !kernel_thread) {
        int64_t pages = statm_resident_pages(procfd, path);
        if (pages >= 0) set_resident(rec, pages, w);  // else the stat line's count stays
    }
    if (fields & kFieldCommand) read_command(procfd, path, kernel_thread, rec);
    if (fields & kFieldUser) read_user(procfd, path, rec, e);
    if ((fields & kFieldIO) && e) take_io(procfd, path, e, w, rec);
}

proc_times times_of(const stat_line& s) noexcept {
    // Fields the line did not reach stay 0, as the scan leaves them.
    return proc_times{static_cast<int32_t>(s.nice), s.start_time, s.utime + s.stime};
}

// Marks a record of the library's table as a kernel thread among its
// pending fields.
constexpr uint8_t kPendingKernelThread = 0x80;

// Reads one process into rec: its stat line, its I/O counters where
// update_counters reads them, and the costly fields that `fields` names;
// *pending gets what is left for ProcessCompleter, *times (when not null)
// the stat line's times. False when its stat file gives nothing usable.
bool read_process(int procfd, int32_t pid, const walk_settings& w, unsigned fields,
                  telvar_proc_t* rec, uint8_t* pending, proc_times* times) noexcept {
    proc_path path(pid);
    char text[1024];
    if (io::read_once_at(procfd, path.leaf("stat"), text, sizeof text) <= 0) return false;
    stat_line s;
    if (!parse_stat(text, s)) return false;
    if (s.converted >= 1) ++s_states_walking[static_cast<unsigned char>(s.state) & 127];

    std::memset(rec, 0, sizeof *rec);
    rec->pid = pid;
    size_t name_len = s.name_len < sizeof rec->name - 1 ? s.name_len : sizeof rec->name - 1;
    std::memcpy(rec->name, s.name, name_len);  // the record is zeroed: NUL-terminated
    if (s.converted > 5) {
        rec->ppid = static_cast<int32_t>(s.ppid);
        rec->threads = static_cast<int32_t>(s.threads);
        set_resident(rec, s.rss_pages, w);  // until statm is read
    } else {
        set_resident(rec, 0, w);
    }
    io::copy_text(rec->status, sizeof rec->status, status_word(s.state));
    if (times) *times = times_of(s);

    bool io_left = false;
    proc_prev_t* e = update_counters(procfd, path, s, w, fields, rec, &io_left);
    bool kernel_thread = (s.flags & kKernelThreadFlag) != 0;
    unsigned costly = fields & ~static_cast<unsigned>(kFieldIO);
    read_fields(procfd, path, costly, kernel_thread, w, rec, e);
    unsigned left = (kFieldsAll & ~(fields | kFieldIO)) | (io_left ? unsigned{kFieldIO} : 0u);
    *pending = static_cast<uint8_t>(left | (kernel_thread ? kPendingKernelThread : 0));
    return true;
}

int32_t to_pid(const char* name) noexcept {
    if (name[0] < '0' || name[0] > '9') return 0;
    return static_cast<int32_t>(std::strtol(name, nullptr, 10));
}

// Where one walk puts its records: the caller's fixed array, or the library's
// table, which grows to hold every process.
struct record_sink {
    telvar_proc_t* records;
    int32_t capacity;
    heap_table<telvar_proc_t>* table;  // null: a fixed array
    unsigned fields;                   // the costly fields the walk reads
    bool refused = false;              // the heap refused to grow the table

    // Room for the record after `filled` ones.
    bool room(int32_t filled) noexcept {
        if (filled < capacity)
            return table == nullptr ||
                   (filled < s_pending.capacity && filled < s_times.capacity);
        if (!table || refused) return false;
        if (!table->reserve(filled + 1, TELVAR_MAX_PROCS) ||
            !s_pending.reserve(table->capacity, TELVAR_MAX_PROCS) ||
            !s_times.reserve(table->capacity, TELVAR_MAX_PROCS)) {
            refused = true;
            return false;
        }
        records = table->data;
        capacity = table->capacity;
        return true;
    }
};

int32_t walk_processes(record_sink& sink, int32_t* out_count, uint64_t total_mem_bytes,
                       const reading_clock& clock) noexcept {
    *out_count = 0;
    io::DirReader dir("/proc");
    if (!dir.ok()) {
        int err = errno;
        char msg[256];
        telvar_set_error("Failed to open /proc: %s", strerror_r(err, msg, sizeof msg));
        return -1;
    }
    int procfd = dir.fd();

    walk_settings w;
    w.machine_ticks = machine_ticks(procfd);
    long page = io::sys().sysconf(_SC_PAGESIZE);
    w.page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
    int32_t cpus = static_cast<int32_t>(io::sys().sysconf(_SC_NPROCESSORS_ONLN));
    w.cpus = cpus > 0 ? cpus : 1;
    w.total_mem = total_mem_bytes;
    w.clock = clock;

    ++s_walk;
    if (s_walk == 0) s_walk = 1;  // 0 marks user names valid across walks
    s_prev_seen_count = 0;
    check_user_cache();
    std::memset(s_states_walking, 0, sizeof s_states_walking);

    int32_t filled = 0;
    while (const char* name = dir.next()) {
        int32_t pid = to_pid(name);
        if (pid <= 0) continue;
        if (!sink.room(filled)) {
            // Past capacity nothing is read, but the rest of the listing
            // still tells which processes live on, so that on a machine with
            // more processes than a walk holds the counters of ended ones are
            // still forgotten.
            keep_listed(pid);
            continue;
        }
        uint8_t pending;
        proc_times* times = sink.table ? &s_times[filled] : nullptr;
        if (!read_process(procfd, pid, w, sink.fields, &sink.records[filled], &pending, times))
            continue;
        if (sink.table) s_pending[filled] = pending;
        ++filled;
    }
    drop_unseen_entries();

    if (sink.table) s_last_walk = w;
    // Only a walk that read every process counts them all.
    s_states_valid = sink.table && !sink.refused;
    if (s_states_valid) {
        std::memcpy(s_states, s_states_walking, sizeof s_states);
        clock_gettime(CLOCK_MONOTONIC, &s_states_when);
    }
    *out_count = filled;
    if (sink.refused)
        telvar_set_error("Out of memory: the process walk holds %d processes", filled);
    return 0;
}

}  // namespace

int32_t collect_every_process(heap_table<telvar_proc_t>* table, int32_t* out_count,
                              uint64_t total_mem_bytes, const reading_clock& clock,
                              unsigned fields) noexcept {
    if (!table || !out_count) return -1;
    pthread_mutex_lock(&s_walk_mutex);
    // The first record needs its pending flags and times too.
    int32_t first = table->capacity > 0 ? table->capacity : 1;
    if (!s_pending.reserve(first, TELVAR_MAX_PROCS) ||
        !s_times.reserve(first, TELVAR_MAX_PROCS)) {
        pthread_mutex_unlock(&s_walk_mutex);
        *out_count = 0;
        telvar_set_error("Out of memory: the process walk holds no process");
        return -1;
    }
    record_sink sink{table->data, table->capacity, table, fields};
    int32_t rc = walk_processes(sink, out_count, total_mem_bytes, clock);
    pthread_mutex_unlock(&s_walk_mutex);
    return rc;
}

ProcessCompleter::~ProcessCompleter() {
    if (procfd_ >= 0) ::close(procfd_);
}

void ProcessCompleter::complete(heap_table<telvar_proc_t>* table, int32_t position,
                                unsigned fields) noexcept {
    unsigned missing = s_pending[position] & fields & kFieldsAll;
    if (!missing) return;
    bool kernel_thread = (s_pending[position] & kPendingKernelThread) != 0;
    s_pending[position] = static_cast<uint8_t>(s_pending[position] & ~missing);
    if (procfd_ == -2) procfd_ = io::open_directory("/proc");
    if (procfd_ < 0) return;
    telvar_proc_t* rec = &(*table)[position];
    proc_path path(rec->pid);
    pthread_mutex_lock(&s_walk_mutex);
    proc_prev_t* e = prev_slot(rec->pid);
    read_fields(procfd_, path, missing, kernel_thread, s_last_walk, rec,
                e->pid == rec->pid ? e : nullptr);
    pthread_mutex_unlock(&s_walk_mutex);
}

bool walk_cpu_reading(int32_t pid, uint64_t start_time, counter_window<1>* out) noexcept {
    pthread_mutex_lock(&s_walk_mutex);
    const proc_prev_t* e = prev_slot(pid);
    bool found = e->pid == pid && e->start_time == start_time && e->cpu.known();
    if (found) {
        out->latest_ns = e->cpu.latest_ns;
        out->base_ns = e->cpu.base_ns;
        out->latest.v[0] = e->cpu.latest.v[0];
        out->base.v[0] = e->cpu.base.v[0];
    }
    pthread_mutex_unlock(&s_walk_mutex);
    return found;
}

namespace {

// The number of processes in each state (by the stat line's letter, indexed
// by its ASCII code) that the library's latest walk over every process
// found, when that walk ended at most max_age seconds ago; false otherwise.
bool recent_state_counts(double max_age, uint64_t (&counts)[128]) noexcept {
    pthread_mutex_lock(&s_walk_mutex);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double age = static_cast<double>(now.tv_sec - s_states_when.tv_sec) +
                 static_cast<double>(now.tv_nsec - s_states_when.tv_nsec) / 1e9;
    bool fresh = s_states_valid && age >= 0 && age <= max_age;
    if (fresh) std::memcpy(counts, s_states, sizeof counts);
    pthread_mutex_unlock(&s_walk_mutex);
    return fresh;
}

// By state letter. A walk of the library's table in the last two seconds
// (the sampler of telvar serve makes one every second) has counted them
// already; else the stat lines alone are read.
void count_states(uint64_t (&counts)[128]) noexcept {
    if (recent_state_counts(2.0, counts)) return;
    std::memset(counts, 0, sizeof counts);
    io::DirReader dir("/proc");
    if (!dir.ok()) return;
    char rel[32], text[1024];
    while (const char* name = dir.next()) {
        if (name[0] < '1' || name[0] > '9') continue;
        std::snprintf(rel, sizeof rel, "%s/stat", name);
        if (io::read_once_at(dir.fd(), rel, text, sizeof text) <= 0) continue;
        const char* close = std::strrchr(text, ')');
        if (!close || close[1] != ' ') continue;
        ++counts[static_cast<unsigned char>(close[2]) & 127];
    }
}

}  // namespace

void write_process_state_metrics(Exposition& e) noexcept {
    static const struct {
        char letter;
        const char* word;
    } kStates[] = {{'R', "running"}, {'S', "sleeping"}, {'D', "disk sleep"}, {'T', "stopped"},
                   {'t', "tracing stop"}, {'Z', "zombie"}, {'X', "dead"}, {'I', "idle"}};
    uint64_t counts[128];
    count_states(counts);
    uint64_t other = 0;
    for (uint64_t n : counts) other += n;
    e.family("telvar_processes", expo_type::gauge, nullptr, "Processes by state.");
    for (const auto& state : kStates) {
        uint64_t n = counts[static_cast<unsigned char>(state.letter)];
        other -= n;
        expo_label l[] = {{"state", state.word}};
        e.sample(l, 1, n);
    }
    expo_label l[] = {{"state", "unknown"}};
    e.sample(l, 1, other);
}

void release_process_counters() noexcept {
    pthread_mutex_lock(&s_walk_mutex);
    if (s_proc_prev != s_prev_static) {
        std::free(s_proc_prev);
        s_proc_prev = s_prev_static;
        s_prev_slots = kStaticSlots;
        s_prev_shift = kStaticShift;
        std::memset(s_prev_static, 0, sizeof s_prev_static);
        s_proc_prev_count = 0;
    }
    s_pending.release();
    s_times.release();
    s_states_valid = false;
    pthread_mutex_unlock(&s_walk_mutex);
}

const proc_times& listed_times(int32_t position) noexcept { return s_times[position]; }

void process_walk_before_fork() noexcept { pthread_mutex_lock(&s_walk_mutex); }
void process_walk_after_fork_parent() noexcept { pthread_mutex_unlock(&s_walk_mutex); }
void process_walk_after_fork_child() noexcept { pthread_mutex_init(&s_walk_mutex, nullptr); }

}  // namespace tv

using namespace tv;

extern "C" int32_t telvar_collect_processes(telvar_proc_t* records, int32_t* out_count,
                                            int32_t capacity, uint64_t total_mem_bytes,
                                            double elapsed) noexcept {
    if (!records || !out_count || capacity <= 0) return -1;
    pthread_mutex_lock(&s_walk_mutex);
    record_sink sink{records, capacity, nullptr, kFieldsAll};
    static int64_t s_timeline_ns;
    int32_t rc =
        walk_processes(sink, out_count, total_mem_bytes, caller_clock(elapsed, &s_timeline_ns));
    pthread_mutex_unlock(&s_walk_mutex);
    return rc;
}
