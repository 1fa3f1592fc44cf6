// Every temperature and fan of the hardware monitors, then the thermal zones
// that no monitor already shows.
#include "collectors/sensors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

constexpr const char* kHwmon = "/sys/class/hwmon";
constexpr const char* kThermal = "/sys/class/thermal";

// One hardware monitor: its number, its name and the directory that holds
// its attributes (the monitor's own, or its device's on older drivers).
struct chip {
    uint32_t number;
    char name[128];
    char dir[96];
};

// Both kept until cleanup.
heap_table<chip, hooked_heap> s_chips;
heap_table<uint32_t, hooked_heap> s_numbers;  // sensor or zone numbers of one directory, sorted
query_buffer s_buf{2048};

template <class T>
bool push(heap_table<T, hooked_heap>* list, const T& v) noexcept {
    T* e = list->push();
    if (e) *e = v;
    return e != nullptr;
}

// The number in an entry name "<prefix>N<suffix>", or false.
bool entry_number(const char* entry, const char* prefix, const char* suffix,
                  uint32_t* n) noexcept {
    if (!io::starts_with(entry, prefix)) return false;
    const char* p = entry + std::strlen(prefix);
    if (*p < '0' || *p > '9') return false;
    uint64_t v;
    if (!io::scan_u64(p, v) || v > UINT32_MAX || std::strcmp(p, suffix) != 0) return false;
    *n = static_cast<uint32_t>(v);
    return true;
}

// The sorted numbers of the entries "<prefix>N<suffix>" of a directory, in
// s_numbers (none when it does not open); false when the table cannot grow.
bool list_numbers(const char* dir, const char* prefix, const char* suffix) noexcept {
    s_numbers.clear();
    io::DirReader d(dir);
    if (!d.ok()) return true;
    uint32_t n;
    while (const char* e = d.next())
        if (entry_number(e, prefix, suffix, &n) && !push(&s_numbers, n)) return false;
    std::sort(s_numbers.data, s_numbers.data + s_numbers.count);
    return true;
}

// The first line of a small file, trimmed; false when absent or empty.
bool read_text(const char* path, char* out, size_t cap) noexcept {
    if (io::read_file(path, out, cap) < 0) return false;
    out[std::strcspn(out, "\n")] = '\0';
    size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r'))
        out[--n] = '\0';
    return n > 0;
}

bool read_number(const char* path, int64_t* v) noexcept {
    char text[64];
    if (io::read_file(path, text, sizeof text) < 0) return false;
    const char* p = text;
    return io::scan_i64(p, *v);
}

// A temperature file in millidegrees as degrees with one decimal, or null.
void write_celsius(strbuf* b, const char* path) noexcept {
    int64_t milli;
    if (read_number(path, &milli))
        strbuf_append_fixed(b, static_cast<double>(milli) / 1000.0, 1);
    else
        json_null(b);
}

// While set, the temperatures found go to this visitor (the metrics
// exposition) instead of into a document.
void (*s_visit_temperature)(void* ctx, const char* chip, const char* label, double celsius);
void* s_visit_ctx;

void write_temperature(strbuf* b, bool* first, const char* chip_name, const char* label,
                       const char* input, const char* high, const char* critical) noexcept {
    if (s_visit_temperature) {
        int64_t milli;
        if (read_number(input, &milli))
            s_visit_temperature(s_visit_ctx, chip_name, label, static_cast<double>(milli) / 1000.0);
        return;
    }
    strbuf_append(b, *first ? "{\"chip\":" : ",{\"chip\":");
    *first = false;
    json_text_or_null(b, chip_name);
    strbuf_append_literal(b, ",\"label\":");
    json_text_or_null(b, label);
    strbuf_append_literal(b, ",\"current_c\":");
    write_celsius(b, input);
    strbuf_append_literal(b, ",\"high_c\":");
    if (high)
        write_celsius(b, high);
    else
        json_null(b);
    strbuf_append_literal(b, ",\"critical_c\":");
    if (critical)
        write_celsius(b, critical);
    else
        json_null(b);
    strbuf_append_literal(b, "}");
}

// Whether a monitor directory holds inputs of its own; older drivers keep
// them in the monitor's device directory instead.
bool has_inputs(const char* dir) noexcept {
    io::DirReader d(dir);
    if (!d.ok()) return false;
    uint32_t n;
    while (const char* e = d.next())
        if (entry_number(e, "temp", "_input", &n) || entry_number(e, "fan", "_input", &n))
            return true;
    return false;
}

bool add_chip(uint32_t number) noexcept {
    chip c{};
    c.number = number;
    char path[160];
    std::snprintf(c.dir, sizeof c.dir, "%s/hwmon%u", kHwmon, number);
    if (!has_inputs(c.dir)) {
        std::snprintf(path, sizeof path, "%s/device", c.dir);
        if (has_inputs(path)) io::copy_text(c.dir, sizeof c.dir, path);
    }
    std::snprintf(path, sizeof path, "%s/hwmon%u/name", kHwmon, number);
    if (!read_text(path, c.name, sizeof c.name)) {
        std::snprintf(path, sizeof path, "%s/hwmon%u/device/name", kHwmon, number);
        if (!read_text(path, c.name, sizeof c.name))
            std::snprintf(c.name, sizeof c.name, "hwmon%u", number);
    }
    return push(&s_chips, c);
}

// The monitors in number order, in s_chips; false when a table cannot grow.
bool list_chips() noexcept {
    s_chips.clear();
    if (!list_numbers(kHwmon, "hwmon", "")) return false;
    for (uint32_t i = 0; i < s_numbers.count; ++i)
        if (!add_chip(s_numbers.data[i])) return false;
    return true;
}

// False when a table could not grow: the document would miss sensors.
bool write_chip_temperatures(strbuf* b, bool* first, const chip& c) noexcept {
    if (!list_numbers(c.dir, "temp", "_input")) return false;
    char label[128], input[192], high[192], critical[192], path[192];
    for (uint32_t i = 0; i < s_numbers.count; ++i) {
        uint32_t k = s_numbers.data[i];
        std::snprintf(path, sizeof path, "%s/temp%u_label", c.dir, k);
        if (!read_text(path, label, sizeof label)) std::snprintf(label, sizeof label, "temp%u", k);
        std::snprintf(input, sizeof input, "%s/temp%u_input", c.dir, k);
        std::snprintf(high, sizeof high, "%s/temp%u_max", c.dir, k);
        std::snprintf(critical, sizeof critical, "%s/temp%u_crit", c.dir, k);
        write_temperature(b, first, c.name, label, input, high, critical);
    }
    return true;
}

bool write_chip_fans(strbuf* b, bool* first, const chip& c) noexcept {
    if (!list_numbers(c.dir, "fan", "_input")) return false;
    char label[128], path[192];
    for (uint32_t i = 0; i < s_numbers.count; ++i) {
        uint32_t k = s_numbers.data[i];
        std::snprintf(path, sizeof path, "%s/fan%u_label", c.dir, k);
        if (!read_text(path, label, sizeof label)) std::snprintf(label, sizeof label, "fan%u", k);
        strbuf_append(b, *first ? "{\"chip\":" : ",{\"chip\":");
        *first = false;
        json_text_or_null(b, c.name);
        strbuf_append_literal(b, ",\"label\":");
        json_text_or_null(b, label);
        strbuf_append_literal(b, ",\"rpm\":");
        std::snprintf(path, sizeof path, "%s/fan%u_input", c.dir, k);
        int64_t rpm;
        if (read_number(path, &rpm) && rpm >= 0)
            strbuf_append_u64(b, static_cast<uint64_t>(rpm));
        else
            json_null(b);
        strbuf_append_literal(b, "}");
    }
    return true;
}

// A zone registered with the hardware monitors has a hwmon device of its own
// below it, or shares one named after its type ('-' read as '_') with the
// other zones of that type.
bool shown_by_hwmon(const char* zone_dir, const char* type) noexcept {
    {
        io::DirReader d(zone_dir);
        if (d.ok())
            while (const char* e = d.next())
                if (io::starts_with(e, "hwmon")) return true;
    }
    for (uint32_t i = 0; i < s_chips.count; ++i) {
        const char* a = s_chips.data[i].name;
        const char* t = type;
        while (*a && *t && (*a == *t || (*t == '-' && *a == '_'))) ++a, ++t;
        if (*a == '\0' && *t == '\0') return true;
    }
    return false;
}

// The trip points of kind "hot" and "critical": the first of each.
void find_trips(const char* zone_dir, char* hot, char* critical, size_t cap) noexcept {
    hot[0] = critical[0] = '\0';
    char path[192], kind[32];
    for (uint32_t t = 0;; ++t) {
        std::snprintf(path, sizeof path, "%s/trip_point_%u_type", zone_dir, t);
        if (io::read_file(path, kind, sizeof kind) < 0) return;
        kind[std::strcspn(kind, "\n")] = '\0';
        char* dest = std::strcmp(kind, "hot") == 0        ? hot
                     : std::strcmp(kind, "critical") == 0 ? critical
                                                          : nullptr;
        if (dest && !dest[0]) std::snprintf(dest, cap, "%s/trip_point_%u_temp", zone_dir, t);
    }
}

bool write_zones(strbuf* b, bool* first) noexcept {
    if (!list_numbers(kThermal, "thermal_zone", "")) return false;
    char dir[96], path[192], type[128], label[32], input[192], hot[192], critical[192];
    for (uint32_t i = 0; i < s_numbers.count; ++i) {
        uint32_t z = s_numbers.data[i];
        std::snprintf(dir, sizeof dir, "%s/thermal_zone%u", kThermal, z);
        std::snprintf(label, sizeof label, "thermal_zone%u", z);
        std::snprintf(path, sizeof path, "%s/type", dir);
        if (!read_text(path, type, sizeof type)) io::copy_text(type, sizeof type, label);
        if (shown_by_hwmon(dir, type)) continue;
        std::snprintf(input, sizeof input, "%s/temp", dir);
        find_trips(dir, hot, critical, sizeof hot);
        write_temperature(b, first, type, label, input, hot[0] ? hot : nullptr,
                          critical[0] ? critical : nullptr);
    }
    return true;
}

// False when a table could not grow: a shorter document would drop sensors.
bool write_sensors_document(strbuf* b) noexcept {
    if (!list_chips()) return false;
    bool first = true;
    strbuf_append_literal(b, "{\"temperatures\":[");
    for (uint32_t i = 0; i < s_chips.count; ++i)
        if (!write_chip_temperatures(b, &first, s_chips.data[i])) return false;
    if (!write_zones(b, &first)) return false;
    strbuf_append_literal(b, "],\"fans\":[");
    first = true;
    for (uint32_t i = 0; i < s_chips.count; ++i)
        if (!write_chip_fans(b, &first, s_chips.data[i])) return false;
    strbuf_append_literal(b, "]}");
    return true;
}

// Every temperature the document shows, in degrees Celsius, with its chip
// and label; false when a table could not grow.
bool visit_temperatures(void (*visit)(void* ctx, const char* chip, const char* label,
                                      double celsius),
                        void* ctx) noexcept {
    s_visit_temperature = visit;
    s_visit_ctx = ctx;
    bool first = true;
    bool whole = list_chips();
    for (uint32_t i = 0; whole && i < s_chips.count; ++i)
        whole = write_chip_temperatures(nullptr, &first, s_chips.data[i]);
    if (whole) whole = write_zones(nullptr, &first);
    s_visit_temperature = nullptr;
    return whole;
}

void temperature_sample(void* ctx, const char* chip, const char* label, double celsius) noexcept {
    expo_label l[] = {{"chip", chip}, {"sensor", label}};
    static_cast<Exposition*>(ctx)->sample(l, 2, celsius);
}

}  // namespace

void write_temperature_metrics(Exposition& e) noexcept {
    e.family("telvar_hwmon_temp_celsius", expo_type::gauge, "celsius",
             "Temperatures of the hardware monitors and thermal zones.");
    visit_temperatures(temperature_sample, &e);
}

void sensors_release() noexcept {
    s_chips.release();
    s_numbers.release();
}

}  // namespace tv

extern "C" const char* telvar_sensors(void) noexcept {
    using namespace tv;
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    if (!write_sensors_document(b)) b->cut = true;
    return strbuf_text_or(b, "{}");
}
