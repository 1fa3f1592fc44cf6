// Memory and swap from /proc/meminfo.
#include "collectors/memory.h"

#include <cstring>
#include <string_view>

#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

struct meminfo_work {
    uint64_t free = 0;
    uint64_t buffers = 0;
    bool have_available = false;
};

// One line, read as "%63[^:]: %llu": a key of 1 to 63 characters, the colon,
// then a number in kibibytes.
void apply_line(const char* line, telvar_mem_t* out, meminfo_work* w) noexcept {
    const char* colon = std::strchr(line, ':');
    size_t key_len = colon ? static_cast<size_t>(colon - line) : std::strlen(line);
    if (!colon || key_len == 0 || key_len > 63) return;
    const char* p = colon + 1;
    uint64_t value;
    if (!io::scan_u64(p, value)) return;
    value <<= 10;
    std::string_view key(line, key_len);
    if (key == "MemTotal") {
        out->total = value;
    } else if (key == "MemFree") {
        w->free = value;
    } else if (key == "MemAvailable") {
        out->available = value;
        w->have_available = true;
    } else if (key == "Buffers") {
        w->buffers = value;
    } else if (key == "Cached") {
        out->cached = value;
    } else if (key == "SwapTotal") {
        out->swap_total = value;
    } else if (key == "SwapFree") {
        if (out->swap_total >= value) out->swap_used = out->swap_total - value;
    }
}

void finish(telvar_mem_t* out, const meminfo_work& w) noexcept {
    if (!w.have_available) out->available = w.free + w.buffers + out->cached;
    if (out->total >= out->available)
        out->used = out->total - out->available;
    else if (out->total >= w.free)
        out->used = out->total - w.free;
    else
        out->used = 0;
}

}  // namespace

}  // namespace tv

void serialize_mem(strbuf* b, const telvar_mem_t* m) noexcept {
    strbuf_printf(b,
                  "{\"total\":%llu,\"used\":%llu,\"available\":%llu,\"cached\":%llu,"
                  "\"swap_total\":%llu,\"swap_used\":%llu}",
                  (unsigned long long)m->total, (unsigned long long)m->used,
                  (unsigned long long)m->available, (unsigned long long)m->cached,
                  (unsigned long long)m->swap_total, (unsigned long long)m->swap_used);
}

extern "C" int telvar_collect_mem(telvar_mem_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    tv::io::LineReader file("/proc/meminfo");
    if (!file.ok()) {
        telvar_set_error("Failed to open /proc/meminfo");
        return -1;
    }
    tv::meminfo_work w;
    char line[256];
    while (file.next(line, sizeof line)) tv::apply_line(line, out, &w);
    tv::finish(out, w);
    return 0;
}
