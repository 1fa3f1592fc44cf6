// The neighbour table of /proc/net/arp: entries by device.
#include <cstring>

#include "collectors/net_metrics.h"
#include "core/shared_reading.h"
#include "core/table.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

struct arp_device {
    char name[64];
    uint64_t entries;
};

// Grows with the devices; kept until cleanup.
heap_table<arp_device> s_devices;

// A linear search by name; null means that a new device could not be added.
arp_device* find_or_add(const char* name) noexcept {
    for (uint32_t i = 0; i < s_devices.count; ++i)
        if (std::strcmp(s_devices.data[i].name, name) == 0) return &s_devices.data[i];
    arp_device* d = s_devices.push();
    if (d) io::copy_text(d->name, sizeof d->name, name);
    return d;
}

bool read_entries() noexcept {
    // Entries counted for an earlier exposition must not add to this one.
    s_devices.clear();
    io::LineReader file = shared_lines("/proc/net/arp");
    if (!file.ok()) return false;
    char line[512];
    // An empty file fails here and no family is written; headings alone give a family without
    // samples.
    if (!file.next(line, sizeof line)) return false;  // the headings
    while (file.next(line, sizeof line)) {
        // IP address, HW type, flags, HW address, mask, device.
        const char* p = line;
        char word[64];
        // Each word overwrites the last, so after six the buffer holds the device: a row ending in
        // "* eth0" leaves "eth0".
        int n = 0;
        while (n < 6 && net_next_word(p, word, sizeof word)) ++n;
        // A row with fewer than six words has no device to count.
        if (n < 6) continue;
        arp_device* d = find_or_add(word);
        // One device that cannot be kept drops the whole family, rather than giving a partial
        // list.
        if (!d) return false;
        ++d->entries;
    }
    return true;
}

}  // namespace

void write_arp_metrics(Exposition& e) noexcept {
    if (!read_entries()) return;
    e.family("telvar_arp_entries", "node_arp_entries", expo_type::gauge, nullptr,
             "Entries of the neighbour table by device.");
    for (uint32_t i = 0; i < s_devices.count; ++i) {
        expo_label l[] = {{"device", s_devices.data[i].name}};
        e.sample(l, 1, s_devices.data[i].entries);
    }
}

void arp_release() noexcept { s_devices.release(); }

}  // namespace tv
