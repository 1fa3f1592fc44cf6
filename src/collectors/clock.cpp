/*
 * Writes the system time, the local zone's offset and the kernel's clock sources into the
 * exposition. write_clock_metrics lists the clocksource directories once into s_dirs, then walks
 * that list for each of the two families, so the listing has to come first. The table outlives the
 * call and is refilled by the next one, until clock_release frees it. Whatever cannot be read is
 * left out, and the rest is still written.
 */
#include "collectors/clock.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "collectors/families.h"
#include "core/shared_reading.h"
#include "core/table.h"
#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

constexpr const char* kSources = "/sys/devices/system/clocksource";

// The clocksourceN directories, listed once for both families. N is an
// int as the kernel writes it ("clocksource%d"), so the name fits.
struct source_dir {
    // 11 letters, at most 10 digits and the terminator make 22 bytes.
    char name[24];
};
heap_table<source_dir> s_dirs;

void list_sources() noexcept {
    s_dirs.clear();
    io::DirReader dir(kSources);
    if (!dir.ok()) return;
    while (const char* name = dir.next()) {
        if (!io::starts_with(name, "clocksource") || io::whole_name(name + 11) < 0) continue;
        if (std::strlen(name) >= sizeof(source_dir::name)) continue;
        source_dir* d = s_dirs.push();
        // Without memory for another entry, the directories found so far are still shown.
        if (!d) return;
        io::copy_text(d->name, sizeof d->name, name);
    }
}

// The clock sources of each clocksourceN directory, as words of one file.
void write_sources(Exposition& e, const char* file, const char* telvar_name,
                   const char* node_name, const char* help) noexcept {
    if (!family_of_set(e, telvar_name, expo_type::info, node_name, expo_type::gauge, nullptr, help))
        return;
    char path[256], text[1024];
    for (uint32_t i = 0; i < s_dirs.count; ++i) {
        const char* name = s_dirs[i].name;
        std::snprintf(path, sizeof path, "%s/%s/%s", kSources, name, file);
        if (shared_read(path, text, sizeof text) <= 0) continue;
        for (char* word = text; *word;) {
            size_t n = std::strcspn(word, " \t\n");
            // Found before the terminator overwrites the separator. For "tsc hpet\n", n is 3 and
            // next points at "hpet"; at the end of the text it stays on the NUL, which ends the
            // loop.
            char* next = word + n + (word[n] ? 1 : 0);
            if (n > 0) {
                word[n] = '\0';
                expo_label l[] = {{"clocksource", word}, {"device", name + 11}};
                e.sample(l, 2, uint64_t{1});
            }
            word = next;
        }
    }
}

}  // namespace

void write_clock_metrics(Exposition& e) noexcept {
    struct timespec now;
    if (io::sys().clock_gettime(CLOCK_REALTIME, &now) == 0) {
        e.family("telvar_time_seconds", "node_time_seconds", expo_type::gauge, "seconds",
                 "The system time in seconds since the epoch.");
        // A double near 1.7e9 has steps of about 0.24 microseconds, so the last nanosecond digits
        // are rounded away.
        e.sample(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
        struct tm local;
        time_t t = now.tv_sec;
        if (localtime_r(&t, &local) && local.tm_zone) {
            e.family("telvar_time_zone_offset_seconds", "node_time_zone_offset_seconds",
                     expo_type::gauge, "seconds", "The local time zone's offset from UTC.");
            expo_label l[] = {{"time_zone", local.tm_zone}};
            e.sample(l, 1, static_cast<double>(local.tm_gmtoff));
        }
    }
    list_sources();
    write_sources(e, "available_clocksource", "telvar_time_clocksource_available",
                  "node_time_clocksource_available_info", "Clock sources the kernel can use.");
    write_sources(e, "current_clocksource", "telvar_time_clocksource_current",
                  "node_time_clocksource_current_info", "The clock source the kernel uses.");
}

void clock_release() noexcept { s_dirs.release(); }

}  // namespace tv
