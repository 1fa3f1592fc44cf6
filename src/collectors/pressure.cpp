// Pressure stall information files and their JSON shape.
#include "collectors/pressure.h"

#include <cstdio>
#include <cstring>

#include "core/exposition.h"
#include "core/shared_reading.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

// One line: "some avg10=0.42 avg60=1.90 avg300=7.24 total=51907357".
void parse_pressure_line(const char* p, pressure_line* out) noexcept {
    // Each name starts with the space before it, because p stands just behind "some" or "full",
    // and after each number just behind its last digit.
    static const char* const kFields[] = {" avg10=", " avg60=", " avg300="};
    *out = pressure_line{};
    for (int i = 0; i < 3; ++i) {
        if (!io::starts_with(p, kFields[i])) return;
        p += std::strlen(kFields[i]);
        if (!io::scan_double(p, out->avg[i])) return;
    }
    if (!io::starts_with(p, " total=")) return;
    p += 7;
    // have is set last, so it vouches for all four figures: a line that breaks off earlier may
    // leave some averages filled in, but have stays false.
    out->have = io::scan_u64(p, out->total_us);
}

}  // namespace

// r->have tells only that the file was read. Each line has its own flag, so a file without a
// "full" line gives have true and full.have false.
void read_pressure(const char* path, pressure_reading* r) noexcept {
    *r = pressure_reading{};
    char text[512];
    if (shared_read(path, text, sizeof text) < 0) return;
    r->have = true;
    for (const char* line = text; *line;) {
        if (io::starts_with(line, "some"))
            parse_pressure_line(line + 4, &r->some);
        else if (io::starts_with(line, "full"))
            parse_pressure_line(line + 4, &r->full);
        const char* nl = std::strchr(line, '\n');
        // A last line without a newline has been parsed by now; there is nothing behind it to go
        // on to.
        if (!nl) break;
        line = nl + 1;
    }
}

namespace {

// The four figures of one line as keys "<kind>_avg10" .. "<kind>_total_us";
// open comes before the first ("{" or ",").
void write_pressure_line(strbuf* b, const char* open, const char* kind,
                         const pressure_line& l) noexcept {
    // The names carry the closing quote and the colon, since the opening quote and the kind are
    // written before them: "some_" and the first entry make "some_avg10":.
    static const char* const kNames[] = {"avg10\":", "avg60\":", "avg300\":", "total_us\":"};
    for (int i = 0; i < 4; ++i) {
        strbuf_append(b, i == 0 ? open : ",");
        strbuf_append_literal(b, "\"");
        strbuf_append(b, kind);
        strbuf_append(b, kNames[i]);
        // A missing line still writes its four keys, each null, so a reader finds the same keys
        // whether or not the kernel gives the line.
        if (!l.have)
            strbuf_append_literal(b, "null");
        else if (i < 3)
            strbuf_append_fixed(b, l.avg[i], 2);
        else
            strbuf_append_u64(b, l.total_us);
    }
}

void write_pressure_resource(strbuf* b, const pressure_reading& r) noexcept {
    if (!r.have) {
        strbuf_append_literal(b, "null");
        return;
    }
    // The first call opens the object and the second continues it with a comma, so they must stay
    // in this order, with the closing brace after both.
    write_pressure_line(b, "{", "some_", r.some);
    write_pressure_line(b, ",", "full_", r.full);
    strbuf_append_literal(b, "}");
}

}  // namespace

void write_pressure_set(strbuf* b, const pressure_reading r[3]) noexcept {
    static const char* const kKeys[] = {"{\"cpu\":", ",\"memory\":", ",\"io\":"};
    // With no file at all the whole set is a single null; with at least one, all three keys appear
    // and the missing ones are null.
    if (!r[0].have && !r[1].have && !r[2].have) {
        strbuf_append_literal(b, "null");
        return;
    }
    // The index pairs kKeys with r, so the caller's array must hold cpu, memory and io in that
    // order. The opening brace and the commas are part of the keys.
    for (int i = 0; i < 3; ++i) {
        strbuf_append(b, kKeys[i]);
        write_pressure_resource(b, r[i]);
    }
    strbuf_append_literal(b, "}");
}

namespace {

// The stall totals of /proc/pressure/<resource> in microseconds; false
// without the file.
bool read_stall_totals(const char* resource, pressure_reading* r) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/pressure/%s", resource);
    read_pressure(path, r);
    return r->have;
}

}  // namespace

// Reads the three files first, then writes a family for each total that was found. The averages
// are not used here, only total_us.
void write_pressure_metrics(Exposition& e) noexcept {
    pressure_reading cpu, memory, io;
    bool have_cpu = read_stall_totals("cpu", &cpu);
    bool have_memory = read_stall_totals("memory", &memory);
    bool have_io = read_stall_totals("io", &io);
    // Names a family only when it has a sample, so a kernel without the file or the line leaves no
    // empty family. Microseconds become seconds: 51907357 gives 51.907357.
    auto seconds = [&](const char* name, const char* node_name, const char* help, bool have,
                       const pressure_line& l) {
        if (have && l.have) {
            e.family(name, node_name, expo_type::counter, "seconds", help);
            e.sample(static_cast<double>(l.total_us) / 1e6);
        }
    };
    // For the CPU only the "some" line is shown; memory and I/O show both lines.
    seconds("telvar_pressure_cpu_waiting_seconds", "node_pressure_cpu_waiting_seconds",
            "Seconds some tasks waited for a CPU.", have_cpu, cpu.some);
    seconds("telvar_pressure_memory_waiting_seconds", "node_pressure_memory_waiting_seconds",
            "Seconds some tasks waited for memory.", have_memory, memory.some);
    seconds("telvar_pressure_memory_stalled_seconds", "node_pressure_memory_stalled_seconds",
            "Seconds all tasks stalled on memory.", have_memory, memory.full);
    seconds("telvar_pressure_io_waiting_seconds", "node_pressure_io_waiting_seconds",
            "Seconds some tasks waited for I/O.", have_io, io.some);
    seconds("telvar_pressure_io_stalled_seconds", "node_pressure_io_stalled_seconds",
            "Seconds all tasks stalled on I/O.", have_io, io.full);
}

}  // namespace tv
