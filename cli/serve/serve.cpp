#include "serve.h"

#include <arpa/inet.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>

#include "../stop.h"
#include "guard.h"
#include "sampler.h"
#include "server.h"
#include "stream.h"
#include "telvar.h"

namespace telvar_cli {
namespace {

using telvar_serve::server_config;

// Browsers reconnect a dropped stream after this long.
constexpr int k_stream_retry_ms = 2000;

bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// "127.0.0.1:7373", "[::1]:7373", "localhost:7373" or "0.0.0.0:7373".
bool parse_listen(const std::string& text, server_config& config, bool& loopback,
                  std::string& error) {
    error = "--listen takes ADDRESS:PORT (127.0.0.1:7373, [::1]:7373, 0.0.0.0:7373)";
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    uint16_t port = 0;
    if (!parse_port(text.substr(colon + 1), port)) return false;
    if (host == "localhost") host = "127.0.0.1";
    config.address = {};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&config.address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
            return false;
        }
        loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&config.address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    }
    config.listen_host = host;
    error.clear();
    return true;
}

bool token_is_sound(const std::string& token) {
    if (token.size() < 8 || token.size() > 256) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int usage(const std::string& message) {
    std::fprintf(stderr, "telvar: %s (see 'telvar serve --help')\n", message.c_str());
    return 2;
}

}  // namespace

CLI::App* add_serve_command(CLI::App& app, serve_options& o) {
    CLI::App* sub = app.add_subcommand(
        "serve", "The live dashboard, the queries as JSON over HTTP and the Prometheus metrics");
    sub->footer(
        "Examples:\n"
        "  telvar serve                       http://127.0.0.1:7373/\n"
        "  telvar serve --listen 127.0.0.1:8080 --interval 2\n"
        "  telvar serve --allow-signals       the page may terminate processes\n"
        "  telvar serve --listen 0.0.0.0:7373 --allow-host myhost --token \"$SECRET\"\n");
    sub->add_option("--listen", o.listen,
                    "ADDRESS:PORT to listen on; beyond loopback only when asked (no TLS)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    sub->add_option("--interval", o.interval, "Seconds between two samples (0.1 to 3600)")
        ->check(CLI::Range(0.1, 3600.0))
        ->type_name("SECONDS")
        ->capture_default_str();
    sub->add_flag("--allow-signals", o.allow_signals,
                  "Let POST /api/signal (and the page's buttons) signal processes, with the "
                  "token printed at start");
    sub->add_option("--token", o.token,
                    "Require this token on every route (Authorization: Bearer, ?token= or the "
                    "page's cookie); 8 to 256 of A-Z a-z 0-9 - _ . ~")
        ->type_name("TOKEN");
    sub->add_option("--allow-host", o.allow_hosts,
                    "Also accept requests whose Host header names HOST (repeatable)")
        ->type_name("HOST");
    return sub;
}

int run_serve(const serve_options& o) {
    server_config config;
    bool loopback = false;
    std::string error;
    if (!parse_listen(o.listen, config, loopback, error)) return usage(error);
    if (!o.token.empty() && !token_is_sound(o.token)) {
        return usage("--token takes 8 to 256 of the characters A-Z a-z 0-9 - _ . ~");
    }
    config.allowed_hosts = {lower(config.listen_host), "localhost", "127.0.0.1", "[::1]"};
    for (const std::string& host : o.allow_hosts) config.allowed_hosts.push_back(lower(host));
    config.access_token = o.token;
    config.allow_signals = o.allow_signals;
    config.interval_sec = o.interval;
    if (o.allow_signals) {
        config.signal_token = telvar_serve::random_token();
        if (config.signal_token.empty()) {
            std::fprintf(stderr, "telvar: no random bytes for the signal token\n");
            return 1;
        }
    }
    if (!loopback) {
        std::fprintf(stderr,
                     "telvar: warning: listening on %s, beyond loopback: there is no TLS, "
                     "anyone on the way can read what is served%s\n",
                     o.listen.c_str(), o.token.empty() ? " and there is no --token" : "");
    }

    // A client that goes away mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);
    catch_stop_signals();
    telvar_set_interval(static_cast<int32_t>(o.interval * 1000));
    telvar_init();
    telvar_serve::stream_hub streams(k_stream_retry_ms);
    telvar_serve::sampler samples(o.interval, [&streams](uint64_t round,
                                                         const telvar_serve::document& snapshot) {
        streams.publish(round, snapshot);
    });
    // Rates need two readings: the first round covers a short while.
    if (!wait_seconds(0.25)) return 0;
    samples.start();
    telvar_serve::http_server server(config, samples, streams);
    if (!server.start(error)) {
        samples.stop();
        std::fprintf(stderr, "telvar: %s on %s\n", error.c_str(), o.listen.c_str());
        return 1;
    }
    const std::string shown =
        config.listen_host.find(':') != std::string::npos && config.listen_host[0] != '['
            ? "[" + config.listen_host + "]"
            : config.listen_host;
    // The address last: a script waiting for it knows the server answers.
    if (o.allow_signals) std::printf("signal token: %s\n", config.signal_token.c_str());
    std::printf("telvar serve: http://%s:%d/\n", shown.c_str(), server.port());
    std::fflush(stdout);

    while (wait_seconds(3600)) {
    }
    server.stop();
    samples.stop();
    telvar_cleanup();
    return 0;
}

}  // namespace telvar_cli
