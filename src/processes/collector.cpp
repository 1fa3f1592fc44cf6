// The process walk: one reading of every process under /proc, with CPU shares
// and storage I/O rates over the rate window of each process's counters.
//
// This runs every second on machines with thousands of processes, so each
// per-process file is one openat relative to the /proc handle plus one read
// (proc_files), previous counters sit in a small hash table (counters), and
// user names are cached (users).
#include <pthread.h>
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
#include "processes/counters.h"
#include "processes/proc_files.h"
#include "processes/process.h"
#include "processes/stat.h"
#include "processes/users.h"

namespace tv {
namespace {

uint64_t resident_bytes(int64_t pages, uint64_t page_size) noexcept {
    if (pages <= 0) return 0;
    uint64_t p = static_cast<uint64_t>(pages);
    return p > UINT64_MAX / page_size ? UINT64_MAX : p * page_size;
}

uint64_t rate(uint64_t diff, double elapsed) noexcept {
    double r = static_cast<double>(diff) / elapsed;
    return r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(r);
}

// Walks and the release of the counter table at cleanup exclude each other, so
// that a host's direct call never meets a table being freed.
pthread_mutex_t s_walk_mutex = PTHREAD_MUTEX_INITIALIZER;

struct walk_settings {
    uint64_t machine_ticks;  // the machine's tick total at this walk
    uint64_t page_size;
    int32_t cpus;
    uint64_t total_mem;
    reading_clock clock;
};

// Of the library's own walk: the settings, kept for the fields read after it
// for the records that reach an output.
walk_settings s_last_walk;

// The command lines of the library's records, one after another, each ending
// in its NUL; offset 0 holds the empty text of a record not read yet. Emptied
// at each walk of the library's table, it grows only while the machine's
// command lines take more room.
heap_table<char> s_texts;
int64_t s_texts_used;
constexpr int32_t kTextsFirst = 64 * 1024;
// Where a command line is read before it is stored: as long as the room a
// telvar_proc_t has, so both kinds of record cut one at the same length.
char s_command[sizeof(telvar_proc_t::command)];

void clear_texts() noexcept {
    s_texts_used = 0;
    if (!s_texts.reserve(1, kTextsFirst)) return;
    s_texts[0] = '\0';
    s_texts_used = 1;
}

// Stores text and returns its offset; 0 (the empty text) when the heap
// refuses room for it.
uint32_t store_text(const char* text) noexcept {
    size_t len = std::strlen(text) + 1;
    int64_t want = s_texts_used + static_cast<int64_t>(len);
    if (s_texts_used == 0 || want > INT32_MAX ||
        !s_texts.reserve(static_cast<int32_t>(want), kTextsFirst))
        return 0;
    std::memcpy(s_texts.data + s_texts_used, text, len);
    auto at = static_cast<uint32_t>(s_texts_used);
    s_texts_used = want;
    return at;
}

// Processes by state letter: counted during a walk of the library's table,
// kept with the time it ended for the metrics, which need no walk of their
// own when one has just been made.
uint64_t s_states_walking[128];
uint64_t s_states[128];
timespec s_states_when;
bool s_states_valid;

// What differs between the two kinds of record the walk fills: the host's
// telvar_proc_t holds its status and command line in place; the library's
// proc_record points at its status word, stores its command line apart and
// keeps the stat line's times and the fields still to read.
void set_status(telvar_proc_t* rec, const char* word) noexcept {
    io::copy_text(rec->status, sizeof rec->status, word);
}
void set_status(proc_record* rec, const char* word) noexcept { rec->status = word; }

void put_command(int procfd, proc_path& path, bool kernel_thread, telvar_proc_t* rec) noexcept {
    read_command(procfd, path, kernel_thread, rec->name, rec->command, sizeof rec->command);
}
void put_command(int procfd, proc_path& path, bool kernel_thread, proc_record* rec) noexcept {
    read_command(procfd, path, kernel_thread, rec->name, s_command, sizeof s_command);
    rec->command = store_text(s_command);
}

void keep_walk_state(telvar_proc_t*, uint8_t, const proc_times&) noexcept {}
void keep_walk_state(proc_record* rec, uint8_t pending, const proc_times& times) noexcept {
    rec->pending = pending;
    rec->times = times;
}

// Rates from the I/O counters read now over the entry's rate window.
template <class R>
void take_io(int procfd, proc_path& path, proc_prev_t* e, const walk_settings& w, R* rec) noexcept {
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
template <class R>
proc_prev_t* update_counters(int procfd, proc_path& path, const stat_line& s,
                             const walk_settings& w, unsigned fields, R* rec,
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
    if (e->pid != pid) {
        e = add_prev_entry(pid);
        if (!e) return nullptr;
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

template <class R>
void set_resident(R* rec, int64_t pages, const walk_settings& w) noexcept {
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
template <class R>
void read_fields(int procfd, proc_path& path, unsigned fields, bool kernel_thread,
                 const walk_settings& w, R* rec, proc_prev_t* e) noexcept {
    if ((fields & kFieldResident) && !kernel_thread) {
        int64_t pages = statm_resident_pages(procfd, path);
        if (pages >= 0) set_resident(rec, pages, w);  // else the stat line's count stays
    }
    if (fields & kFieldCommand) put_command(procfd, path, kernel_thread, rec);
    if (fields & kFieldUser) read_user(procfd, path, rec->user, sizeof rec->user, e);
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
// a proc_record keeps what is left for ProcessCompleter and the stat line's
// times. False when its stat file gives nothing usable.
template <class R>
bool read_process(int procfd, int32_t pid, const walk_settings& w, unsigned fields,
                  R* rec) noexcept {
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
    set_status(rec, status_word(s.state));

    bool io_left = false;
    proc_prev_t* e = update_counters(procfd, path, s, w, fields, rec, &io_left);
    bool kernel_thread = (s.flags & kKernelThreadFlag) != 0;
    unsigned costly = fields & ~static_cast<unsigned>(kFieldIO);
    read_fields(procfd, path, costly, kernel_thread, w, rec, e);
    unsigned left = (kFieldsAll & ~(fields | kFieldIO)) | (io_left ? unsigned{kFieldIO} : 0u);
    keep_walk_state(rec, static_cast<uint8_t>(left | (kernel_thread ? kPendingKernelThread : 0)),
                    times_of(s));
    return true;
}

int32_t to_pid(const char* name) noexcept {
    if (name[0] < '0' || name[0] > '9') return 0;
    return static_cast<int32_t>(std::strtol(name, nullptr, 10));
}

// Where one walk puts its records: the caller's fixed array of telvar_proc_t,
// with every field.
struct host_sink {
    telvar_proc_t* records;
    int32_t capacity;
    static constexpr unsigned fields = kFieldsAll;
    static constexpr bool library = false;
    bool refused = false;

    bool room(int32_t filled) const noexcept { return filled < capacity; }
    telvar_proc_t* at(int32_t filled) noexcept { return &records[filled]; }
};

// Or the library's table, which grows to hold every process.
struct table_sink {
    heap_table<proc_record>* table;
    unsigned fields;  // the costly fields the walk reads
    static constexpr bool library = true;
    bool refused = false;  // the heap refused to grow the table

    // Room for the record after `filled` ones.
    bool room(int32_t filled) noexcept {
        if (filled < table->capacity) return true;
        if (refused) return false;
        if (!table->reserve(filled + 1, TELVAR_MAX_PROCS)) {
            refused = true;
            return false;
        }
        return true;
    }
    proc_record* at(int32_t filled) noexcept { return &(*table)[filled]; }
};

template <class Sink>
int32_t walk_processes(Sink& sink, int32_t* out_count, uint64_t total_mem_bytes,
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

    check_user_cache(begin_counter_walk());
    std::memset(s_states_walking, 0, sizeof s_states_walking);
    if (Sink::library) clear_texts();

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
        if (read_process(procfd, pid, w, sink.fields, sink.at(filled))) ++filled;
    }
    drop_unseen_entries();

    if (Sink::library) s_last_walk = w;
    // Only a walk that read every process counts them all.
    s_states_valid = Sink::library && !sink.refused;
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

const char* record_command(const proc_record& rec) noexcept {
    return s_texts.data && rec.command < s_texts_used ? s_texts.data + rec.command : "";
}

int32_t collect_every_process(heap_table<proc_record>* table, int32_t* out_count,
                              uint64_t total_mem_bytes, const reading_clock& clock,
                              unsigned fields) noexcept {
    if (!table || !out_count) return -1;
    pthread_mutex_lock(&s_walk_mutex);
    if (!table->reserve(1, TELVAR_MAX_PROCS)) {
        pthread_mutex_unlock(&s_walk_mutex);
        *out_count = 0;
        telvar_set_error("Out of memory: the process walk holds no process");
        return -1;
    }
    table_sink sink{table, fields};
    int32_t rc = walk_processes(sink, out_count, total_mem_bytes, clock);
    pthread_mutex_unlock(&s_walk_mutex);
    return rc;
}

ProcessCompleter::~ProcessCompleter() {
    if (procfd_ >= 0) ::close(procfd_);
}

void ProcessCompleter::complete(heap_table<proc_record>* table, int32_t position,
                                unsigned fields) noexcept {
    proc_record* rec = &(*table)[position];
    unsigned missing = rec->pending & fields & kFieldsAll;
    if (!missing) return;
    bool kernel_thread = (rec->pending & kPendingKernelThread) != 0;
    rec->pending = static_cast<uint8_t>(rec->pending & ~missing);
    if (procfd_ == -2) procfd_ = io::open_directory("/proc");
    if (procfd_ < 0) return;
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
    release_counter_table();
    s_texts.release();
    s_texts_used = 0;
    s_states_valid = false;
    pthread_mutex_unlock(&s_walk_mutex);
}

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
    host_sink sink{records, capacity};
    static int64_t s_timeline_ns;
    int32_t rc =
        walk_processes(sink, out_count, total_mem_bytes, caller_clock(elapsed, &s_timeline_ns));
    pthread_mutex_unlock(&s_walk_mutex);
    return rc;
}
