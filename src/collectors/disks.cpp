// Mounted file systems: space from statvfs, I/O rates from /proc/diskstats.
#include "collectors/disks.h"

#include <cstring>

void serialize_disks(strbuf* b, const telvar_disk_t* disks, int count) noexcept {
    strbuf_append(b, "[");
    for (int i = 0; i < count; ++i) {
        const telvar_disk_t& d = disks[i];
        strbuf_append(b, i ? ",{\"name\":\"" : "{\"name\":\"");
        strbuf_append_escaped_json(b, d.name);
        strbuf_append(b, "\",\"mount\":\"");
        strbuf_append_escaped_json(b, d.mount);
        strbuf_append(b, "\",\"fs\":\"");
        strbuf_append_escaped_json(b, d.fs);
        strbuf_printf(b,
                      "\",\"total\":%llu,\"used\":%llu,\"free\":%llu,\"read_bytes_sec\":%llu,"
                      "\"write_bytes_sec\":%llu}",
                      (unsigned long long)d.total, (unsigned long long)d.used,
                      (unsigned long long)d.free, (unsigned long long)d.read_bytes_sec,
                      (unsigned long long)d.write_bytes_sec);
    }
    strbuf_append(b, "]");
}

extern "C" int telvar_collect_disks(telvar_disk_t* records, int* out_count, int capacity,
                                    double elapsed) noexcept {
    (void)elapsed;
    if (!records || !out_count || capacity < 1) return -1;
    *out_count = 0;
    return 0;  // collection not written yet
}
