// Host name, OS name, kernel, uptime, boot time and architecture.
#include "collectors/system.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstring>
#include <ctime>

#include "collectors/cpu.h"
#include "collectors/proc_stat.h"
#include "core/exposition.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"
#include "io/sys.h"

namespace tv {
namespace {

constexpr const char* kEpochText = "1970-01-01T00:00:00Z";

// Copies a fixed-size field that may fill its whole array without a NUL.
template <size_t N>
void copy_field(char* dst, size_t cap, const char (&src)[N]) noexcept {
    // strnlen never looks past N bytes, and the length is then cut to leave room for the NUL; cap
    // must be at least 1 or cap - 1 would wrap.
    size_t n = strnlen(src, N);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The PRETTY_NAME entry of os-release; only the first such line counts.
void read_os_name(char* os, size_t cap) noexcept {
    io::LineReader file = shared_lines("/etc/os-release");
    if (!file.ok()) return;
    char line[256];
    while (file.next(line, sizeof line)) {
        if (!io::starts_with(line, "PRETTY_NAME=")) continue;
        char* value = line + 12;
        if (*value == '"') {
            ++value;
            if (char* close = std::strchr(value, '"')) *close = '\0';
        }
        io::trim_whitespace(value);
        io::copy_text(os, cap, value);
        return;
    }
}

// The kernel's boot instant, "btime" of /proc/stat: fixed for the life of
// the system, where now minus uptime flips by a second from call to call.
struct btime_visit {
    bool seen, valid;
    time_t boot;
};

bool take_btime(void* ctx, const stat_entry& e) noexcept {
    if (e.kind != stat_entry::counter || std::strcmp(e.key, "btime") != 0) return true;
    auto* v = static_cast<btime_visit*>(ctx);
    v->seen = true;
    v->valid = e.has_signed && e.signed_v >= 0;
    if (v->valid) v->boot = static_cast<time_t>(e.signed_v);
    return false;
}

bool read_btime(time_t* boot) noexcept {
    btime_visit v{};
    if (!read_proc_stat(take_btime, &v) || !v.valid) return false;
    *boot = v.boot;
    return true;
}

void write_boot_time(telvar_system_t* out, time_t now, long uptime) noexcept {
    time_t boot;
    struct tm tm_utc;
    bool known =
        read_btime(&boot) || !__builtin_sub_overflow(now, static_cast<time_t>(uptime), &boot);
    if (!known || !gmtime_r(&boot, &tm_utc) ||
        std::strftime(out->boot_time, sizeof out->boot_time, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0)
        io::copy_text(out->boot_time, sizeof out->boot_time, kEpochText);
}

}  // namespace
}  // namespace tv

void serialize_sys(strbuf* b, const telvar_system_t* s) noexcept {
    strbuf_append(b, "{\"hostname\":\"");
    strbuf_append_escaped_json(b, s->hostname);
    strbuf_append(b, "\",\"os\":\"");
    strbuf_append_escaped_json(b, s->os);
    strbuf_append(b, "\",\"kernel\":\"");
    strbuf_append_escaped_json(b, s->kernel);
    strbuf_printf(b, "\",\"uptime_seconds\":%llu,\"boot_time\":\"",
                  (unsigned long long)s->uptime_seconds);
    strbuf_append_escaped_json(b, s->boot_time);
    strbuf_append(b, "\",\"cpu_arch\":\"");
    strbuf_append_escaped_json(b, s->cpu_arch);
    strbuf_append(b, "\"}");
}

namespace tv {
namespace {

// The machine's names: host, kernel, architecture and system.
void collect_names(telvar_system_t* out) noexcept {
    // One byte short of the field, so the name stays terminated even when cut.
    io::sys().gethostname(out->hostname, sizeof out->hostname - 1);

    struct utsname uts;
    if (io::sys().uname(&uts) == 0) {
        copy_field(out->kernel, sizeof out->kernel, uts.release);
        copy_field(out->cpu_arch, sizeof out->cpu_arch, uts.machine);
    } else {
        io::copy_text(out->kernel, sizeof out->kernel, "unknown");
        io::copy_text(out->cpu_arch, sizeof out->cpu_arch, "x86_64");
    }

    read_os_name(out->os, sizeof out->os);
    if (out->os[0] == '\0') io::copy_text(out->os, sizeof out->os, "Linux");
}

}  // namespace
}  // namespace tv

extern "C" int telvar_collect_system(telvar_system_t* out) noexcept {
    using namespace tv;
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    collect_names(out);

    time_t now = io::sys().time(nullptr);
    struct sysinfo info;
    if (io::sys().sysinfo(&info) == 0) {
        out->uptime_seconds = static_cast<uint64_t>(info.uptime);
        write_boot_time(out, now, info.uptime);
    } else {
        io::copy_text(out->boot_time, sizeof out->boot_time, kEpochText);
    }
    return 0;
}

void tv::write_system_metrics(Exposition& e) noexcept {
    // Under the node exporter's names uname and os-release carry these.
    if (e.names() == expo_names::node) return;
    // The names only: the family shows neither uptime nor boot time.
    static telvar_system_t sys;
    std::memset(&sys, 0, sizeof sys);
    collect_names(&sys);
    e.family("telvar_os", "", expo_type::info, nullptr,
             "The machine: host name, system and kernel release.");
    expo_label l[] = {{"hostname", sys.hostname}, {"os", sys.os}, {"release", sys.kernel}};
    e.sample(l, 3, uint64_t{1});
}

namespace tv {
telvar_system_t s_sys;
}  // namespace tv
