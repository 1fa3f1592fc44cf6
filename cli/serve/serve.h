// telvar serve: the dashboard, the JSON queries over HTTP, a stream of
// snapshots and the metrics, from one sampler.
#pragma once

#include "command.h"

namespace telvar_cli {

// A port no common exporter or Prometheus component takes by default.
constexpr int k_serve_default_port = 7373;

// The serve row of the command's list of subcommands.
command serve_command();

}  // namespace telvar_cli
