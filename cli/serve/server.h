// The HTTP side of telvar serve, on libmicrohttpd: an event loop on a few
// threads, so idle or slow clients hold a socket but never a thread, with
// bounded connections, memory per connection and timeouts.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "gate.h"
#include "routes.h"
#include "sampler.h"
#include "stream.h"

struct MHD_Daemon;

namespace telvar_serve {

class history_store;

struct server_config {
    sockaddr_storage address{};
    std::string listen_host;  // as the Host header names it: "127.0.0.1", "[::1]"
    std::vector<std::string> allowed_hosts;
    // Its holder has the server's rights; a client on loopback without it
    // those of the user owning its socket; anyone else /healthz, /metrics
    // and the page's files.
    std::string access_token;
    bool allow_signals = false;
    std::string signal_token;
    double interval_sec = 1.0;
    history_store* history = nullptr;  // GET /api/series
    // The names of /metrics without ?names= (telvar_metrics' METRICS_NODE_NAMES or 0).
    int32_t metrics_names = 0;
};

class http_server {
public:
    http_server(const server_config& config, sampler& samples, stream_hub& streams);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Binds and starts serving; false with a message when it cannot.
    bool start(std::string& error);
    // The port bound (the one asked for, or the kernel's choice for 0).
    int port() const;
    // Stops accepting, ends the streams and closes every connection.
    void stop();

private:
    struct request;
    friend struct handlers;

    server_config config_;
    sampler& samples_;
    stream_hub& streams_;
    route metrics_;  // GET /metrics, its default names the server's
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<gate> gate_;
};

}  // namespace telvar_serve
