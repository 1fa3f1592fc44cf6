// The server's own process in its /metrics, as the Prometheus client
// libraries give it (process_cpu_seconds_total and the rest), so the
// dashboards that watch exporters watch this one too.
#pragma once

#include <string>
#include <string_view>

namespace telvar_serve {

// Appends the process_* families of the calling process, in the text format
// 0.0.4 or in OpenMetrics (then without the closing "# EOF").
void append_own_process_families(std::string& out, bool openmetrics);

// The exposition with those families added: at its end, or before the
// closing "# EOF" of OpenMetrics.
std::string with_own_process(std::string_view exposition, bool openmetrics);

}  // namespace telvar_serve
