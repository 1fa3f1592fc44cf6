// The metrics exposition (telvar_metrics).
#pragma once

namespace tv {

// The cleanup hook of the hook table: drops the table of CPU lines.
void metrics_release() noexcept;

}  // namespace tv
