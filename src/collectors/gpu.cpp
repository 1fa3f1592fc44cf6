// One graphics adapter, from the NVIDIA tool or the DRM class files.
#include "collectors/gpu.h"

#include <cstring>

void serialize_gpu(strbuf* b, const telvar_gpu_t* g) noexcept {
    strbuf_append(b, "{\"name\":\"");
    strbuf_append_escaped_json(b, g->name);
    strbuf_printf(b,
                  "\",\"usage_percent\":%.2f,\"vram_total\":%llu,\"vram_used\":%llu,"
                  "\"temperature_c\":%.1f,\"driver\":\"",
                  g->usage_percent, (unsigned long long)g->vram_total,
                  (unsigned long long)g->vram_used, g->temperature_c);
    strbuf_append_escaped_json(b, g->driver);
    strbuf_printf(b, "\",\"power_watts\":%.1f}", g->power_watts);
}

extern "C" int telvar_collect_gpu(telvar_gpu_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->name, "unknown");
    std::strcpy(out->driver, "unknown");
    return 0;  // collection not written yet
}
