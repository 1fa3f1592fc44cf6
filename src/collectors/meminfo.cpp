/*
 * Turns /proc/meminfo into gauges. A call first rereads the file into a static table, then writes
 * the table in one of two shapes: one family per field under node names, otherwise two families
 * that carry the field as a label. The table is shared and overwritten by each call, so calls must
 * not overlap.
 */
#include "collectors/meminfo.h"

#include <cstring>
#include <initializer_list>

#include "collectors/families.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

struct field {
    char key[48];
    uint64_t value;  // bytes when in_bytes, else a count
    bool in_bytes;
};

// Some sixty fields today; a kernel with more than this shows the first ones.
field s_fields[256];
int s_count;

void read_fields() noexcept {
    // Reset before the open, so a file that does not open gives no fields rather than the previous
    // call's.
    s_count = 0;
    io::LineReader file = shared_lines("/proc/meminfo");
    if (!file.ok()) return;
    char line[256];
    bool line_start = true;
    while (file.next(line, sizeof line)) {
        bool at_start = line_start;
        // A piece without a newline means the next piece continues the same line, and must not be
        // parsed as a field.
        line_start = std::strchr(line, '\n') != nullptr;
        if (!at_start || s_count == static_cast<int>(sizeof s_fields / sizeof s_fields[0])) continue;
        const char* colon = std::strchr(line, ':');
        size_t n = colon ? static_cast<size_t>(colon - line) : 0;
        if (n == 0 || n >= sizeof s_fields[0].key) continue;
        const char* p = colon + 1;
        uint64_t v;
        if (!io::scan_u64(p, v)) continue;
        while (*p == ' ' || *p == '\t') ++p;
        // The slot counts only once s_count moves past it; a field dropped below leaves it for the
        // next line. "MemTotal: 16 kB" is stored as MemTotal, 16384.
        field& f = s_fields[s_count];
        f.in_bytes = io::starts_with(p, "kB");
        if (f.in_bytes) {
            // Beyond this the multiplication would wrap, so the field is left out.
            if (v > UINT64_MAX / 1024) continue;
            v *= 1024;
        }
        std::memcpy(f.key, line, n);
        f.key[n] = '\0';
        f.value = v;
        ++s_count;
    }
}

}  // namespace

void write_meminfo_metrics(Exposition& e) noexcept {
    read_fields();
    if (e.names() == expo_names::node) {
        static char name[96];  // must outlive its family, which ends with the next one
        for (int i = 0; i < s_count; ++i) {
            const field& f = s_fields[i];
            if (!key_metric_name(name, sizeof name, "node_memory_", f.key, std::strlen(f.key),
                                 f.in_bytes ? "_bytes" : ""))
                continue;
            e.family(name, expo_type::gauge, f.in_bytes ? "bytes" : nullptr,
                     "A field of /proc/meminfo.");
            e.sample(f.value);
        }
        return;
    }
    // One pass per unit keeps each family's samples together.
    for (bool bytes : {true, false}) {
        if (bytes)
            e.family("telvar_meminfo_bytes", expo_type::gauge, "bytes",
                     "The fields of /proc/meminfo given in kibibytes, in bytes.");
        else
            e.family("telvar_meminfo_pages", expo_type::gauge, nullptr,
                     "The fields of /proc/meminfo without a unit: counts of huge pages.");
        for (int i = 0; i < s_count; ++i) {
            if (s_fields[i].in_bytes != bytes) continue;
            expo_label l[] = {{"field", s_fields[i].key}};
            e.sample(l, 1, s_fields[i].value);
        }
    }
}

}  // namespace tv
