// The server's own process in its /metrics, as the Prometheus client
// libraries give it (process_cpu_seconds_total and the rest), so the
// dashboards that watch exporters watch this one too.
#pragma once

#include <string>
#include <string_view>

namespace telvar_serve {

// The process_* families of the calling process, in the text format 0.0.4 or
// in OpenMetrics, are written after the machine's and before OpenMetrics'
// closing "# EOF". This gives the part of exposition they follow, and puts
// them (and the closing line, when there is one) in tail.
std::string_view own_process_tail(std::string_view exposition, bool openmetrics,
                                  std::string& tail);

// The exposition with those families added.
std::string with_own_process(std::string_view exposition, bool openmetrics);

}  // namespace telvar_serve
