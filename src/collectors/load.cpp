// The load average, task counts, the split of CPU time, event rates, the
// frequency of each logical CPU and pressure stall information.
#include "collectors/load.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/pressure.h"
#include "collectors/proc_stat.h"
#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

constexpr const char* kLoadavg = "/proc/loadavg";
constexpr const char* kStat = "/proc/stat";
constexpr const char* kCpuInfo = "/proc/cpuinfo";

// The aggregate cpu line of /proc/stat, in the kernel's order. The first
// eight make up all CPU time; guest and guest_nice are already inside user
// and nice.
constexpr int kTimes = 10;
constexpr int kShareTimes = 8;
const char* const kTimeKeys[kTimes] = {"\"user\":",    "\"nice\":",   "\"system\":",
                                       "\"idle\":",    "\"iowait\":", "\"irq\":",
                                       "\"softirq\":", "\"steal\":",  "\"guest\":",
                                       "\"guest_nice\":"};

struct stat_reading {
    int times;  // how many of the cpu line's fields the kernel gave
    uint64_t ticks[kTimes];
    opt_u64 ctxt, intr, forks, blocked;
    uint32_t cpus;  // highest cpuN line + 1
};

struct loadavg_reading {
    int loads;  // how many of the three averages converted
    double load[3];
    opt_u64 running, total;
};

// Readings of /proc/stat: the latest and its base (the rate window).
reading_window<stat_reading> s_stat;

// Frequency of each logical CPU in MHz, a negative value where unknown.
// Grows with the number of CPUs, kept until cleanup.
heap_table<double, hooked_heap> s_mhz;

query_buffer s_buf{4096};

void release_cpu_lines() noexcept;  // the metrics' table of cpuN lines, below

void take_counter(const stat_entry& e, const char* key, opt_u64* c) noexcept {
    if (std::strcmp(e.key, key) == 0) *c = opt_u64{e.v, e.has};
}

bool take_stat_line(void* ctx, const stat_entry& e) noexcept {
    auto* r = static_cast<stat_reading*>(ctx);
    if (e.kind == stat_entry::cpu_total) {
        r->times = e.fields;
        for (int i = 0; i < e.fields; ++i) r->ticks[i] = e.ticks[i];
    } else if (e.kind == stat_entry::cpu_line) {
        if (e.cpu < UINT32_MAX && e.cpu + 1 > r->cpus) r->cpus = static_cast<uint32_t>(e.cpu + 1);
    } else {
        take_counter(e, "ctxt", &r->ctxt);
        take_counter(e, "intr", &r->intr);
        take_counter(e, "processes", &r->forks);
        take_counter(e, "procs_blocked", &r->blocked);
    }
    return true;
}

// False when /proc/stat does not open.
bool read_stat(stat_reading* r) noexcept {
    *r = stat_reading{};
    return read_proc_stat(take_stat_line, r);
}

bool read_loadavg(loadavg_reading* r) noexcept {
    *r = loadavg_reading{};
    char text[256];
    if (io::read_file(kLoadavg, text, sizeof text) < 0) return false;
    const char* p = text;
    while (r->loads < 3 && io::scan_double(p, r->load[r->loads])) ++r->loads;
    if (r->loads < 3) return true;
    // "running/total"
    r->running.has = io::scan_u64(p, r->running.v);
    if (r->running.has && *p == '/') {
        ++p;
        r->total.has = io::scan_u64(p, r->total.v);
    }
    return true;
}

// Makes room for n CPUs in the frequency table; false when it cannot grow.
bool reserve_mhz(uint32_t n) noexcept {
    return s_mhz.reserve(n);
}

// "cpu MHz" of each "processor" block, for the CPUs without a cpufreq reading.
void read_cpuinfo_mhz(uint32_t cpus) noexcept {
    io::LineReader file(kCpuInfo);
    if (!file.ok()) return;
    long cpu = -1;
    char line[2048];
    while (file.next(line, sizeof line)) {
        const char* colon = std::strchr(line, ':');
        if (!colon) continue;
        if (io::starts_with(line, "processor")) {
            cpu = std::strtol(colon + 1, nullptr, 10);
        } else if (io::starts_with(line, "cpu MHz") && cpu >= 0 &&
                   static_cast<unsigned long>(cpu) < cpus && s_mhz[cpu] < 0) {
            const char* p = colon + 1;
            double mhz;
            if (io::scan_double(p, mhz) && mhz > 0) s_mhz[cpu] = mhz;
        }
    }
}

// Fills s_mhz for cpus CPUs: cpufreq's current frequency, else /proc/cpuinfo.
// False when the table cannot hold them.
bool read_frequencies(uint32_t cpus) noexcept {
    if (!reserve_mhz(cpus)) return false;
    bool missing = false;
    char path[96];
    char text[64];
    for (uint32_t i = 0; i < cpus; ++i) {
        s_mhz[i] = -1.0;
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cpufreq/scaling_cur_freq",
                      i);
        const char* p = text;
        uint64_t khz;
        if (io::read_file(path, text, sizeof text) > 0 && io::scan_u64(p, khz) && khz > 0)
            s_mhz[i] = static_cast<double>(khz) / 1000.0;
        else
            missing = true;
    }
    if (missing) read_cpuinfo_mhz(cpus);
    return true;
}

uint64_t since(uint64_t now, uint64_t before) noexcept { return now >= before ? now - before : 0; }

void write_rate(strbuf* b, opt_u64 now, opt_u64 before, double elapsed) noexcept {
    if (now.has && before.has)
        json_rate(b, since(now.v, before.v), elapsed);
    else
        json_null(b);
}

// Shares in hundredths of a percent whose sum is exactly 10000: each share
// rounded down, then the hundredths left over go to the largest remainders,
// so the written percentages add up to 100.00.
void split_hundredths(const uint64_t* d, int n, uint64_t total, uint64_t* out) noexcept {
    uint64_t rest[kShareTimes];
    uint64_t given = 0;
    for (int i = 0; i < n; ++i) {
        unsigned __int128 scaled = static_cast<unsigned __int128>(d[i]) * 10000;
        out[i] = static_cast<uint64_t>(scaled / total);
        rest[i] = static_cast<uint64_t>(scaled % total);
        given += out[i];
    }
    for (; given < 10000; ++given) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (rest[i] > rest[best]) best = i;
        ++out[best];
        rest[best] = 0;
    }
}

uint64_t nearest_hundredths(uint64_t part, uint64_t total) noexcept {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(part) * 20000 / total + 1) / 2);
}

void write_hundredths(strbuf* b, uint64_t h) noexcept {
    strbuf_append_fixed(b, static_cast<double>(h) / 100.0, 2);
}

void write_times_percent(strbuf* b, const stat_reading& now, const stat_reading* was) noexcept {
    int n = was && was->times < now.times ? was->times : now.times;
    uint64_t d[kTimes] = {};
    uint64_t total = 0;
    for (int i = 0; was && i < n; ++i) {
        d[i] = since(now.ticks[i], was->ticks[i]);
        if (i < kShareTimes) total += d[i];
    }
    bool known = was && total > 0;
    uint64_t share[kShareTimes] = {};
    if (known) split_hundredths(d, n < kShareTimes ? n : kShareTimes, total, share);
    strbuf_append_literal(b, "{");
    for (int i = 0; i < kTimes; ++i) {
        if (i) strbuf_append_literal(b, ",");
        strbuf_append(b, kTimeKeys[i]);
        if (!known || i >= n)
            json_null(b);
        else if (i < kShareTimes)
            write_hundredths(b, share[i]);
        else  // guest time, rounded to the nearest hundredth
            write_hundredths(b, nearest_hundredths(d[i], total));
    }
    strbuf_append_literal(b, "}");
}

void write_seconds(strbuf* b, const stat_reading& now) noexcept {
    long hz = io::sys().sysconf(_SC_CLK_TCK);
    strbuf_append_literal(b, "{");
    for (int i = 0; i < kTimes; ++i) {
        if (i) strbuf_append_literal(b, ",");
        strbuf_append(b, kTimeKeys[i]);
        if (i < now.times && hz > 0)
            strbuf_append_fixed(b, static_cast<double>(now.ticks[i]) / static_cast<double>(hz), 2);
        else
            json_null(b);
    }
    strbuf_append_literal(b, "}");
}

// The kernel numbers its CPUs below nr_cpu_ids, the top of
// /sys/devices/system/cpu/possible ("0-7"); without that file, below 8192,
// the largest count any kernel is built for. A cpuN line past it names no
// CPU: one such line must not make millions of entries and file reads.
constexpr uint32_t kKernelMaxCpus = 8192;

uint32_t possible_cpus() noexcept {
    char text[256];
    ssize_t n = io::read_file("/sys/devices/system/cpu/possible", text, sizeof text);
    if (n <= 0) return kKernelMaxCpus;
    uint64_t highest = 0, v;
    bool any = false;
    for (const char* p = text; *p;) {
        if (*p >= '0' && *p <= '9' && io::scan_u64(p, v)) {
            any = true;
            if (v > highest) highest = v;
        } else {
            ++p;
        }
    }
    return any && highest < kKernelMaxCpus ? static_cast<uint32_t>(highest + 1) : kKernelMaxCpus;
}

uint32_t cpus_named(uint32_t highest_line) noexcept {
    if (highest_line <= 1) return highest_line;
    uint32_t possible = possible_cpus();
    return highest_line < possible ? highest_line : possible;
}

void write_cpu_mhz(strbuf* b, uint32_t cpus) noexcept {
    strbuf_append_literal(b, "[");
    if (read_frequencies(cpus)) {
        for (uint32_t i = 0; i < cpus; ++i) {
            if (i) strbuf_append_literal(b, ",");
            if (s_mhz[i] >= 0)
                strbuf_append_fixed(b, s_mhz[i], 1);
            else
                json_null(b);
        }
    } else {
        b->cut = true;  // a shorter array would drop CPUs: no document
    }
    strbuf_append_literal(b, "]");
}

void write_pressure(strbuf* b) noexcept {
    static const char* const kFiles[] = {"/proc/pressure/cpu", "/proc/pressure/memory",
                                         "/proc/pressure/io"};
    pressure_reading r[3];
    for (int i = 0; i < 3; ++i) read_pressure(kFiles[i], &r[i]);
    write_pressure_set(b, r);  // null on a kernel without pressure stall information
}

void write_load_document(strbuf* b, const loadavg_reading& la, const stat_reading& st,
                         const stat_reading* from, double elapsed) noexcept {
    static const char* const kLoadKeys[] = {"{\"load_1\":", ",\"load_5\":", ",\"load_15\":"};
    for (int i = 0; i < 3; ++i) {
        strbuf_append(b, kLoadKeys[i]);
        if (i < la.loads)
            strbuf_append_fixed(b, la.load[i], 2);
        else
            json_null(b);
    }
    strbuf_append_literal(b, ",\"tasks_running\":");
    json_or_null(b, la.running);
    strbuf_append_literal(b, ",\"tasks_total\":");
    json_or_null(b, la.total);
    strbuf_append_literal(b, ",\"procs_blocked\":");
    json_or_null(b, st.blocked);
    strbuf_append_literal(b, ",\"cpu_times_percent\":");
    write_times_percent(b, st, from);
    strbuf_append_literal(b, ",\"cpu_seconds_total\":");
    write_seconds(b, st);
    const stat_reading& was = from ? *from : stat_reading{};
    strbuf_append_literal(b, ",\"context_switches_sec\":");
    write_rate(b, st.ctxt, was.ctxt, elapsed);
    strbuf_append_literal(b, ",\"interrupts_sec\":");
    write_rate(b, st.intr, was.intr, elapsed);
    strbuf_append_literal(b, ",\"forks_sec\":");
    write_rate(b, st.forks, was.forks, elapsed);
    strbuf_append_literal(b, ",\"context_switches_total\":");
    json_or_null(b, st.ctxt);
    strbuf_append_literal(b, ",\"interrupts_total\":");
    json_or_null(b, st.intr);
    strbuf_append_literal(b, ",\"forks_total\":");
    json_or_null(b, st.forks);
    strbuf_append_literal(b, ",\"cpu_mhz\":");
    write_cpu_mhz(b, cpus_named(st.cpus));
    strbuf_append_literal(b, ",\"pressure\":");
    write_pressure(b);
    strbuf_append_literal(b, "}");
}

}  // namespace

void write_load(strbuf* b, const reading_clock& clock) noexcept {
    loadavg_reading la;
    if (!read_loadavg(&la)) telvar_set_error("Failed to open %s", kLoadavg);
    stat_reading st;
    bool have_stat = read_stat(&st);
    if (!have_stat) telvar_set_error("Failed to open %s", kStat);
    double elapsed = 0.0;
    const stat_reading* from = nullptr;
    if (have_stat)
        from = s_stat.step(clock, st, &elapsed);
    else
        s_stat.forget();  // nothing to measure the next reading against
    write_load_document(b, la, st, from, elapsed);
}

void load_prime() noexcept {
    stat_reading st;
    double seconds;
    if (read_stat(&st))
        s_stat.step(priming_clock(), st, &seconds);
    else
        s_stat.forget();
}

void load_release() noexcept {
    s_stat = reading_window<stat_reading>{};
    s_mhz.release();
    release_cpu_lines();
}

// ---- the metrics families of /proc/stat and /proc/loadavg ----
//
// Read on their own, so an exposition leaves the load document's rate window
// as it was.

namespace {

constexpr int kModes = 8;  // then guest and guest_nice, which user and nice include
const char* const kModeNames[kModes] = {"user", "nice", "system", "idle",
                                        "iowait", "irq", "softirq", "steal"};

struct cpu_line {
    char cpu[12];
    int fields;
    uint64_t ticks[10];
};

struct stat_counters {
    opt_u64 ctxt, intr, forks, running, blocked, btime;
};

// The cpuN lines of /proc/stat, kept until cleanup; grows with the CPUs.
heap_table<cpu_line, hooked_heap> s_cpus;

// False once the table cannot grow: the lines after it are left out.
bool add_cpu_line(const stat_entry& e) noexcept {
    if (!s_cpus.reserve(int64_t{s_cpus.count} + 1, 64)) return false;
    cpu_line& c = s_cpus[s_cpus.count];
    size_t n = e.digits_len;
    if (n == 0 || n >= sizeof c.cpu) return true;
    std::memcpy(c.cpu, e.digits, n);
    c.cpu[n] = '\0';
    // The ticks count only where white space follows the number.
    c.fields = e.digits_end_clean ? e.fields : 0;
    for (int i = 0; i < c.fields; ++i) c.ticks[i] = e.ticks[i];
    if (c.fields >= 4) ++s_cpus.count;
    return true;
}

void take_stat_counter(const stat_entry& e, const char* key, opt_u64* c) noexcept {
    if (std::strcmp(e.key, key) != 0) return;
    c->has = e.has;
    if (e.has) c->v = e.v;
}

bool take_metrics_line(void* ctx, const stat_entry& e) noexcept {
    auto* out = static_cast<stat_counters*>(ctx);
    if (e.kind == stat_entry::cpu_line) return add_cpu_line(e);
    if (e.kind != stat_entry::counter) return true;
    take_stat_counter(e, "ctxt", &out->ctxt);
    take_stat_counter(e, "intr", &out->intr);
    take_stat_counter(e, "processes", &out->forks);
    take_stat_counter(e, "procs_running", &out->running);
    take_stat_counter(e, "procs_blocked", &out->blocked);
    take_stat_counter(e, "btime", &out->btime);
    return true;
}

bool read_stat_counters(stat_counters* out) noexcept {
    *out = stat_counters{};
    s_cpus.clear();
    return read_proc_stat(take_metrics_line, out);
}

void write_cpu_seconds(Exposition& e, double hz) noexcept {
    e.family("telvar_cpu_seconds", "node_cpu_seconds", expo_type::counter, "seconds",
             "Seconds the CPUs spent in each mode.");
    for (uint32_t i = 0; i < s_cpus.count; ++i)
        for (int m = 0; m < kModes && m < s_cpus[i].fields; ++m) {
            expo_label l[] = {{"cpu", s_cpus[i].cpu}, {"mode", kModeNames[m]}};
            e.sample(l, 2, static_cast<double>(s_cpus[i].ticks[m]) / hz);
        }
    e.family("telvar_cpu_guest_seconds", "node_cpu_guest_seconds", expo_type::counter, "seconds",
             "Seconds the CPUs spent running guests, already counted in user and nice.");
    for (uint32_t i = 0; i < s_cpus.count; ++i)
        for (int m = 8; m < 10 && m < s_cpus[i].fields; ++m) {
            expo_label l[] = {{"cpu", s_cpus[i].cpu}, {"mode", m == 8 ? "user" : "nice"}};
            e.sample(l, 2, static_cast<double>(s_cpus[i].ticks[m]) / hz);
        }
}

void metric_counter(Exposition& e, const char* name, const char* node_name, const char* help,
                    opt_u64 c) noexcept {
    if (!c.has) return;
    e.family(name, node_name, expo_type::counter, nullptr, help);
    e.sample(c.v);
}

void metric_gauge(Exposition& e, const char* name, const char* node_name, const char* unit,
                  const char* help, opt_u64 c) noexcept {
    if (!c.has) return;
    e.family(name, node_name, expo_type::gauge, unit, help);
    e.sample(static_cast<double>(c.v));
}

void metric_gauge(Exposition& e, const char* name, const char* node_name, const char* help,
                  double v) noexcept {
    e.family(name, node_name, expo_type::gauge, nullptr, help);
    e.sample(v);
}

void write_events(Exposition& e, const stat_counters& s) noexcept {
    metric_counter(e, "telvar_context_switches", "node_context_switches",
                   "Context switches since boot.", s.ctxt);
    metric_counter(e, "telvar_interrupts", "node_intr", "Interrupts serviced since boot.", s.intr);
    metric_counter(e, "telvar_forks", "node_forks", "Processes and threads created since boot.",
                   s.forks);
    metric_gauge(e, "telvar_procs_running", "node_procs_running", nullptr,
                 "Tasks running or ready to run.", s.running);
    metric_gauge(e, "telvar_procs_blocked", "node_procs_blocked", nullptr,
                 "Tasks blocked waiting for I/O.", s.blocked);
    metric_gauge(e, "telvar_boot_time_seconds", "node_boot_time_seconds", "seconds",
                 "When the machine booted, in seconds since the epoch.", s.btime);
}

void release_cpu_lines() noexcept { s_cpus.release(); }

}  // namespace

void write_stat_metrics(Exposition& e) noexcept {
    stat_counters stat;
    if (!read_stat_counters(&stat)) telvar_set_error("Failed to open %s", kStat);
    long hz = io::sys().sysconf(_SC_CLK_TCK);
    write_cpu_seconds(e, hz > 0 ? static_cast<double>(hz) : 100.0);
    write_events(e, stat);
}

void write_load_metrics(Exposition& e) noexcept {
    loadavg_reading r;
    if (!read_loadavg(&r) || r.loads < 3) return;
    metric_gauge(e, "telvar_load1", "node_load1", "1-minute load average.", r.load[0]);
    metric_gauge(e, "telvar_load5", "node_load5", "5-minute load average.", r.load[1]);
    metric_gauge(e, "telvar_load15", "node_load15", "15-minute load average.", r.load[2]);
}

}  // namespace tv

extern "C" const char* telvar_load(void) noexcept {
    using namespace tv;
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    write_load(b, rule_clock());
    return strbuf_text_or(b, "{}");
}
