// One battery or UPS from the power-supply class.
#include "collectors/battery.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

constexpr const char* kSupplyRoot = "/sys/class/power_supply";

// Reads the attribute file dir/name into buf. -1 when the file does not
// open; otherwise the bytes read (0 when it opened but gave nothing, which
// for some supplies is a failing read of power_now).
ssize_t read_attr(const char* dir, const char* name, char* buf, size_t cap) noexcept {
    char path[256];
    std::snprintf(path, sizeof path, "%.128s/%s", dir, name);
    buf[0] = '\0';
    int fd = io::open_file(path);
    if (fd < 0) return -1;
    ssize_t n = io::read_fd(fd, buf, cap);
    ::close(fd);
    return n < 0 ? 0 : n;
}

enum class attr { missing, no_number, ok };

attr read_u64(const char* dir, const char* name, uint64_t& out) noexcept {
    char buf[64];
    if (read_attr(dir, name, buf, sizeof buf) < 0) return attr::missing;
    const char* p = buf;
    return io::scan_u64(p, out) ? attr::ok : attr::no_number;
}

attr read_int(const char* dir, const char* name, int& out) noexcept {
    char buf[64];
    if (read_attr(dir, name, buf, sizeof buf) < 0) return attr::missing;
    const char* p = buf;
    int64_t v;
    if (!io::scan_i64(p, v)) return attr::no_number;
    out = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return attr::ok;
}

// The first line of a text attribute, at most cap - 1 bytes, trimmed.
// False when the file does not open or is empty.
bool read_text(const char* dir, const char* name, char* out, size_t cap) noexcept {
    if (read_attr(dir, name, out, cap) <= 0) return false;
    if (char* nl = std::strchr(out, '\n')) nl[1] = '\0';
    io::trim_ws(out);
    return true;
}

// A supply of type Battery or UPS that does not say it is absent.
bool is_present_battery(const char* dir) noexcept {
    char type[64] = {};
    if (read_attr(dir, "type", type, sizeof type) < 0) return false;
    if (char* nl = std::strchr(type, '\n')) nl[1] = '\0';
    io::trim_ws(type);
    if (std::strcmp(type, "Battery") != 0 && std::strcmp(type, "UPS") != 0) return false;
    int present = 1;
    return read_int(dir, "present", present) != attr::ok || present != 0;
}

// Microwatts: power_now when the file exists (even if it says 0), else
// current times voltage.
uint64_t read_power(const char* dir) noexcept {
    uint64_t power = 0;
    if (read_u64(dir, "power_now", power) != attr::missing) return power;
    uint64_t current, voltage;
    if (read_u64(dir, "current_now", current) == attr::ok &&
        read_u64(dir, "voltage_now", voltage) == attr::ok)
        return current * voltage / 1000000;
    return 0;
}

void fill(const char* dir, telvar_battery_t* out) noexcept {
    out->present = 1;
    int percent;
    if (read_int(dir, "capacity", percent) == attr::ok)
        out->percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;

    char status[32] = {};
    if (read_text(dir, "status", status, sizeof status))
        std::snprintf(out->status, sizeof out->status, "%.31s", status);

    uint64_t power = read_power(dir);
    out->power_draw_watts = static_cast<double>(power) / 1000000.0;

    uint64_t now = 0, full = 0, design = 0;
    read_u64(dir, "energy_now", now);
    read_u64(dir, "energy_full", full);
    read_u64(dir, "energy_full_design", design);
    bool charge = now == 0 && full == 0;
    if (charge) {
        read_u64(dir, "charge_now", now);
        read_u64(dir, "charge_full", full);
        read_u64(dir, "charge_full_design", design);
    }

    if (design != 0 && full != 0) {
        uint64_t health = full * 100 / design;
        out->health_percent = health > 100 ? 100 : static_cast<int>(health);
    } else {
        out->health_percent = 100;
    }

    if (power == 0 || now == 0 || strcasecmp(out->status, "Discharging") != 0) return;
    // Energy is in microwatt-hours; a charge (microampere-hours) becomes
    // energy only with the voltage, without which there is no estimate.
    double energy = static_cast<double>(now);
    if (charge) {
        uint64_t voltage = 0;
        if (read_u64(dir, "voltage_now", voltage) != attr::ok || voltage == 0) return;
        energy = energy * static_cast<double>(voltage) / 1000000.0;
    }
    // An absurd energy file (a wrapped negative value) would not fit the field.
    double minutes = energy / static_cast<double>(power) * 60.0;
    out->time_remaining_min = minutes < INT_MAX ? static_cast<int>(minutes) : INT_MAX;
}

}  // namespace
}  // namespace tv

void serialize_bat(strbuf* b, const telvar_battery_t* bat) noexcept {
    strbuf_printf(b, "{\"present\":%s,\"percent\":%d,\"status\":\"",
                  bat->present ? "true" : "false", bat->percent);
    strbuf_append_escaped_json(b, bat->status);
    strbuf_printf(b,
                  "\",\"time_remaining_min\":%d,\"power_draw_watts\":%.2f,\"health_percent\":%d}",
                  bat->time_remaining_min, bat->power_draw_watts, bat->health_percent);
}

extern "C" int telvar_collect_battery(telvar_battery_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->status, "none");
    tv::io::DirReader dir(tv::kSupplyRoot);
    if (!dir.ok()) return 0;
    while (const char* entry = dir.next()) {
        if (entry[0] == '.') continue;
        char supply[128];
        std::snprintf(supply, sizeof supply, "%s/%.64s", tv::kSupplyRoot, entry);
        if (!tv::is_present_battery(supply)) continue;
        tv::fill(supply, out);
        break;
    }
    return 0;
}

namespace tv {
telvar_battery_t s_bat;
}  // namespace tv
