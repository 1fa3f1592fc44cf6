// The server's own process in its /metrics, as the Prometheus client
// libraries give it (process_cpu_seconds_total and the rest), so the
// dashboards that watch exporters watch this one too.
#pragma once

#include <string>

namespace telvar_serve {

// The process_* families of the calling process, in the text format 0.0.4 or
// in OpenMetrics (then without the closing "# EOF").
std::string own_process_families(bool openmetrics);

// The exposition with those families added: at its end, or before the
// closing "# EOF" of OpenMetrics.
std::string with_own_process(const std::string& exposition, bool openmetrics);

}  // namespace telvar_serve
