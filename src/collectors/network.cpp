// Interfaces with an IPv4 address: totals and rates from /proc/net/dev.
#include "collectors/network.h"

void serialize_nets(strbuf* b, const telvar_net_t* nets, int count) noexcept {
    strbuf_append(b, "[");
    for (int i = 0; i < count; ++i) {
        const telvar_net_t& n = nets[i];
        strbuf_append(b, i ? ",{\"name\":\"" : "{\"name\":\"");
        strbuf_append_escaped_json(b, n.name);
        strbuf_append(b, "\",\"ip\":\"");
        strbuf_append_escaped_json(b, n.ip);
        strbuf_printf(b,
                      "\",\"up_bytes_sec\":%llu,\"down_bytes_sec\":%llu,\"total_sent\":%llu,"
                      "\"total_recv\":%llu}",
                      (unsigned long long)n.up_bytes_sec, (unsigned long long)n.down_bytes_sec,
                      (unsigned long long)n.total_sent, (unsigned long long)n.total_recv);
    }
    strbuf_append(b, "]");
}

extern "C" int telvar_collect_network(telvar_net_t* records, int* out_count, int capacity,
                                      double elapsed) noexcept {
    (void)elapsed;
    if (!records || !out_count || capacity < 1) return -1;
    *out_count = 0;
    return 0;  // collection not written yet
}
