// One battery or UPS from the power-supply class.
#include "collectors/battery.h"

#include <cstring>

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
    return 0;  // collection not written yet
}
