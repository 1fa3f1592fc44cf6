// Processor identity, utilisation, frequency and temperature.
#include "collectors/cpu.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collectors/proc_stat.h"
#include "core/window.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// Tick counters (total, idle) of the machine and of each CPU, shared by every
// caller for the life of the process. Utilisation is measured against these.
counter_window<2> s_ticks_total;
counter_window<2> s_ticks_core[TELVAR_MAX_CORES];

constexpr const char* kCpuInfo = "/proc/cpuinfo";
constexpr const char* kScalingFreq = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
constexpr const char* kOnline = "/sys/devices/system/cpu/online";

int online_processors() noexcept {
    long n = io::sys().sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    if (n > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(n);
}

// What one pass over /proc/cpuinfo yields. The first "cpu MHz" value is
// picked up on the same pass so the file is read once per collection; it is
// only used when the cpufreq file gives nothing.
struct cpuinfo_result {
    bool opened = false;
    int processors = 0;
    int32_t core_value = 0;
    bool have_mhz = false;
    double mhz = 0.0;
};

void apply_cpuinfo_line(const char* line, telvar_cpu_t* out, cpuinfo_result* r) noexcept {
    if (out->name[0] == '\0' && io::starts_with(line, "model name")) {
        const char* colon = std::strchr(line, ':');
        if (!colon) return;
        // The value starts after the colon and the blank that follows it.
        const char* value = colon[1] ? colon + 2 : colon + 1;
        io::copy_text(out->name, sizeof out->name, value);
        io::trim_whitespace(out->name);
        return;
    }
    if (io::starts_with(line, "processor")) {
        ++r->processors;
        return;
    }
    if (r->core_value == 0 && io::starts_with(line, "cpu cores")) {
        const char* colon = std::strchr(line, ':');
        if (!colon) return;
        r->core_value = static_cast<int32_t>(std::strtol(colon + 1, nullptr, 10));
        return;
    }
    if (!r->have_mhz && io::starts_with(line, "cpu MHz")) {
        const char* colon = std::strchr(line, ':');
        if (!colon) return;
        // "nan" or "inf" would not be a JSON number: no value, like an empty one.
        double mhz = std::strtod(colon + 1, nullptr);
        r->mhz = std::isfinite(mhz) ? mhz : 0.0;
        r->have_mhz = true;
    }
}

cpuinfo_result read_cpuinfo(telvar_cpu_t* out) noexcept {
    cpuinfo_result r;
    io::LineReader file(kCpuInfo);
    if (!file.ok()) return r;
    r.opened = true;
    char line[256];
    while (file.next(line, sizeof line)) apply_cpuinfo_line(line, out, &r);
    return r;
}

// Reading all of /proc/cpuinfo makes the kernel measure the clock of every
// CPU (a third of a millisecond with 16 of them), yet what it says of the
// processors' identity changes only when CPUs come or go. So the name and
// the counts are kept while the list of online CPUs reads the same, and a
// collection reads only the start of the file for the first "cpu MHz".
struct cpu_identity {
    bool valid = false;
    char online[256];
    char name[sizeof(telvar_cpu_t::name)];
    cpuinfo_result info;
};

cpu_identity s_identity;

// The identity from the cache, or from a whole reading of cpuinfo (kept
// when the online list could be read).
cpuinfo_result identify_cpus(telvar_cpu_t* out, bool* cached) noexcept {
    char online[sizeof s_identity.online];
    bool have_online = io::read_file(kOnline, online, sizeof online) > 0;
    *cached = have_online && s_identity.valid && std::strcmp(online, s_identity.online) == 0;
    if (*cached) {
        io::copy_text(out->name, sizeof out->name, s_identity.name);
        return s_identity.info;
    }
    cpuinfo_result info = read_cpuinfo(out);
    s_identity.valid = have_online && info.opened;
    if (s_identity.valid) {
        io::copy_text(s_identity.online, sizeof s_identity.online, online);
        io::copy_text(s_identity.name, sizeof s_identity.name, out->name);
        s_identity.info = info;
    }
    return info;
}

}  // namespace

void forget_cpu_identity() noexcept { s_identity.valid = false; }

namespace {

// The first "cpu MHz" from the start of cpuinfo, where the first processor's
// block has it; the whole file only when the start holds no complete line.
void refresh_mhz(cpuinfo_result* info) noexcept {
    char start[1024];
    ssize_t n = io::read_start(kCpuInfo, start, sizeof start);
    telvar_cpu_t scratch;
    scratch.name[0] = 'x';  // the name is known already
    cpuinfo_result fresh;
    const char* p = start;
    const char* end = start + (n > 0 ? n : 0);
    while (!fresh.have_mhz && p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) break;  // cut off by the end of the read
        char line[256];
        size_t len = std::min(static_cast<size_t>(nl - p), sizeof line - 1);
        std::memcpy(line, p, len);
        line[len] = '\0';
        apply_cpuinfo_line(line, &scratch, &fresh);
        p = nl + 1;
    }
    if (!fresh.have_mhz) fresh = read_cpuinfo(&scratch);
    info->have_mhz = fresh.have_mhz;
    info->mhz = fresh.mhz;
}

// One signed decimal from a small sysfs file; false when the file does not
// open or holds no number.
bool read_long(const char* path, long* value) noexcept {
    char text[64];
    if (io::read_file(path, text, sizeof text) < 0) return false;
    const char* p = text;
    int64_t v;
    if (!io::scan_i64(p, v)) return false;
    *value = static_cast<long>(v);
    return true;
}

// A temperature candidate in millidegrees; only positive readings count.
bool read_millidegrees(const char* path, double* celsius) noexcept {
    long v;
    if (!read_long(path, &v) || v <= 0) return false;
    *celsius = static_cast<double>(v) / 1000.0;
    return true;
}

bool is_processor_sensor(const char* name) noexcept {
    static const char* const kNames[] = {"coretemp", "k10temp", "zenpower", "cpu", "soc"};
    for (const char* n : kNames)
        if (std::strstr(name, n)) return true;
    return false;
}

// Which of the entries "<prefix>0" to "<prefix>(count-1)" a class directory
// holds, one bit each: probing absent ones would cost a failed open apiece.
uint32_t numbered_entries(const char* dir_path, const char* prefix, int count) noexcept {
    uint32_t present = 0;
    io::DirReader dir(dir_path);
    size_t plen = std::strlen(prefix);
    while (const char* name = dir.next()) {
        if (std::strncmp(name, prefix, plen) != 0) continue;
        const char* digits = name + plen;
        if (*digits < '0' || *digits > '9') continue;
        char* end = nullptr;
        long n = std::strtol(digits, &end, 10);
        if (*end == '\0' && n < count && !(n > 0 && *digits == '0')) present |= 1u << n;
    }
    return present;
}

// Processor-named hardware monitors first, then any monitor's first input,
// then the thermal zones; 0 when none gives a value.
double read_temperature() noexcept {
    char path[256];
    double celsius;
    uint32_t monitors = numbered_entries("/sys/class/hwmon", "hwmon", 16);
    for (int h = 0; h < 16; ++h) {
        if (!(monitors & (1u << h))) continue;
        std::snprintf(path, sizeof path, "/sys/class/hwmon/hwmon%d/name", h);
        int fd = io::open_file(path);
        if (fd < 0) continue;
        char name[64];
        io::read_fd(fd, name, sizeof name);  // an unreadable name stays empty
        ::close(fd);
        if (char* nl = std::strchr(name, '\n')) nl[1] = '\0';  // first line only
        io::trim_whitespace(name);
        if (!is_processor_sensor(name)) continue;
        for (int t = 1; t <= 4; ++t) {
            std::snprintf(path, sizeof path, "/sys/class/hwmon/hwmon%d/temp%d_input", h, t);
            if (read_millidegrees(path, &celsius)) return celsius;
        }
    }
    for (int h = 0; h < 8; ++h) {
        if (!(monitors & (1u << h))) continue;
        std::snprintf(path, sizeof path, "/sys/class/hwmon/hwmon%d/temp1_input", h);
        if (read_millidegrees(path, &celsius)) return celsius;
    }
    uint32_t zones = numbered_entries("/sys/class/thermal", "thermal_zone", 8);
    for (int z = 0; z < 8; ++z) {
        if (!(zones & (1u << z))) continue;
        std::snprintf(path, sizeof path, "/sys/class/thermal/thermal_zone%d/temp", z);
        if (read_millidegrees(path, &celsius)) return celsius;
    }
    return 0.0;
}

// The eight counters that make up a CPU's tick total, in the kernel's order.
struct ticks {
    uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal
};

// The first eight counters of a line; the guest counters that may follow
// are part of user and nice already and are never added.
ticks first_ticks(const stat_entry& e) noexcept {
    ticks t;
    for (int i = 0; i < e.fields && i < 8; ++i) t.v[i] = e.ticks[i];
    return t;
}

// Share of non-idle ticks over the rate window, or no value (false) when
// there is nothing to measure from or no tick passed.
bool usage(const ticks& t, counter_window<2>* w, const reading_clock& clock,
           double* value) noexcept {
    uint64_t idle_all = t.v[3] + t.v[4];
    uint64_t total = 0;
    for (uint64_t c : t.v) total += c;
    const uint64_t now[2] = {total, idle_all};
    window_from from = w->step(clock, now);
    uint64_t d_total;
    // A tick total of 0 is no reading a running machine gives.
    if (!counter_diff(from, 0, total, &d_total) || d_total == 0 || from.counters[0] == 0)
        return false;
    uint64_t d_idle = idle_all >= from.counters[1] ? idle_all - from.counters[1] : 0;
    // Unsigned on purpose: idle growing faster than the total wraps to a
    // huge busy share, which the limit turns into 100.
    double v = static_cast<double>(d_total - d_idle) * 100.0 / static_cast<double>(d_total);
    *value = v > 100.0 ? 100.0 : v;
    return true;
}

struct stat_visit {
    telvar_cpu_t* out;
    const reading_clock* clock;
    int highest;
};

// The CPU lines up to the interrupt counters.
bool take_stat_line(void* ctx, const stat_entry& e) noexcept {
    auto* v = static_cast<stat_visit*>(ctx);
    if (e.kind == stat_entry::cpu_total) {
        if (e.fields >= 4) usage(first_ticks(e), &s_ticks_total, *v->clock, &v->out->total_usage);
    } else if (e.kind == stat_entry::cpu_line) {
        if (e.cpu >= TELVAR_MAX_CORES || e.fields < 4) return true;
        int cpu = static_cast<int>(e.cpu);
        usage(first_ticks(e), &s_ticks_core[cpu], *v->clock, &v->out->per_core[cpu]);
        if (cpu + 1 > v->highest) v->highest = cpu + 1;
    } else if (std::strcmp(e.key, "intr") == 0) {
        return false;
    }
    return true;
}

// False when /proc/stat does not open.
bool read_stat(telvar_cpu_t* out, const reading_clock& clock) noexcept {
    stat_visit v{out, &clock, 0};
    if (!read_proc_stat(take_stat_line, &v)) return false;
    out->per_core_count = v.highest >= 1 ? v.highest : out->threads;
    if (out->per_core_count > TELVAR_MAX_CORES) out->per_core_count = TELVAR_MAX_CORES;
    return true;
}

}  // namespace
}  // namespace tv

void serialize_cpu(strbuf* b, const telvar_cpu_t* c) noexcept {
    strbuf_append(b, "{\"name\":\"");
    strbuf_append_escaped_json(b, c->name);
    strbuf_printf(b,
                  "\",\"cores\":%d,\"threads\":%d,\"total_usage\":%.2f,\"frequency_mhz\":%.1f,"
                  "\"per_core\":[",
                  c->cores, c->threads, c->total_usage, c->frequency_mhz);
    for (int i = 0; i < c->per_core_count && i < TELVAR_MAX_CORES; ++i) {
        if (i) strbuf_append_literal(b, ",");
        strbuf_append_fixed(b, c->per_core[i], 2);
    }
    strbuf_printf(b, "],\"temperature_c\":%.1f}", c->temperature_c);
}

namespace tv {

int collect_cpu(telvar_cpu_t* out, const reading_clock& clock) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);

    bool cached = false;
    cpuinfo_result info = identify_cpus(out, &cached);
    int processors = info.processors;
    if (processors == 0) processors = online_processors();
    out->threads = processors >= 1 ? processors : 1;
    out->cores = info.core_value >= 1 ? info.core_value : out->threads;
    if (out->name[0] == '\0') io::copy_text(out->name, sizeof out->name, "Generic CPU");

    long khz;
    if (read_long(kScalingFreq, &khz) && khz > 0)
        out->frequency_mhz = static_cast<double>(khz) / 1000.0;
    else if (info.have_mhz) {
        if (cached) refresh_mhz(&info);
        out->frequency_mhz = info.mhz;
    }

    out->temperature_c = read_temperature();

    if (!read_stat(out, clock)) {
        telvar_set_error("Failed to open /proc/stat");
        return -1;
    }
    return 0;
}

}  // namespace tv

// The ticks carry their own window: a direct caller shares the rule with the
// library's queries.
extern "C" int telvar_collect_cpu(telvar_cpu_t* out) noexcept {
    return tv::collect_cpu(out, tv::rule_clock());
}

namespace tv {
telvar_cpu_t s_cpu;
}  // namespace tv
