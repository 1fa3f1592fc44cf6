// Processor identity, utilisation, frequency and temperature.
#include "collectors/cpu.h"

#include <cctype>
#include <cstring>

void trim_whitespace(char* text) noexcept {
    size_t lead = 0;
    while (text[lead] && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
    if (lead) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
}

void serialize_cpu(strbuf* b, const telvar_cpu_t* c) noexcept {
    strbuf_append(b, "{\"name\":\"");
    strbuf_append_escaped_json(b, c->name);
    strbuf_printf(b,
                  "\",\"cores\":%d,\"threads\":%d,\"total_usage\":%.2f,\"frequency_mhz\":%.1f,"
                  "\"per_core\":[",
                  c->cores, c->threads, c->total_usage, c->frequency_mhz);
    for (int i = 0; i < c->per_core_count && i < TELVAR_MAX_CORES; ++i)
        strbuf_printf(b, i ? ",%.2f" : "%.2f", c->per_core[i]);
    strbuf_printf(b, "],\"temperature_c\":%.1f}", c->temperature_c);
}

extern "C" int telvar_collect_cpu(telvar_cpu_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    return 0;  // collection not written yet
}
