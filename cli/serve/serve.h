// telvar serve: the dashboard, the JSON queries over HTTP, a stream of
// snapshots and the metrics, from one sampler.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace telvar_cli {

// A port no common exporter or Prometheus component takes by default.
constexpr int k_serve_default_port = 7373;

struct serve_options {
    std::string listen = "127.0.0.1:" + std::to_string(k_serve_default_port);
    double interval = 1.0;
    bool allow_signals = false;
    std::string token;
    std::vector<std::string> allow_hosts;
};

// Adds the serve subcommand with its options to the command.
CLI::App* add_serve_command(CLI::App& app, serve_options& options);

// Serves until SIGINT or SIGTERM; returns the exit status.
int run_serve(const serve_options& options);

}  // namespace telvar_cli
