// Host name, OS name, kernel, uptime, boot time and architecture.
#include "collectors/system.h"

#include <cstring>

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

extern "C" int telvar_collect_system(telvar_system_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    return 0;  // collection not written yet
}
