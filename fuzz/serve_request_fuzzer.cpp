// The server's request handling fed raw bytes: a real telvar serve (the HTTP
// library's parser, then our screening of target, query, headers and body) on
// a loopback port, one connection per input. A socket rather than the target
// parser alone, because most of what a hostile client sends is taken apart by
// the library before our code sees it, and the two must agree. Any answer
// must be an HTTP status line without a server error, and the server must
// keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serve/sampler.h"
#include "serve/server.h"
#include "serve/stream.h"
#include "telvar.h"

namespace {

struct live_server {
    telvar_serve::stream_hub streams{1000};
    telvar_serve::sampler samples{
        1.0, [this](uint64_t round, const telvar_serve::document& d) { streams.publish(round, d); }};
    telvar_serve::http_server* server = nullptr;
    int port = 0;
};

live_server* start() {
    std::signal(SIGPIPE, SIG_IGN);
    telvar_init();
    auto* s = new live_server;
    s->samples.start();
    telvar_serve::server_config config;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&config.address);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    config.listen_host = "127.0.0.1";
    config.allowed_hosts = {"127.0.0.1", "localhost"};
    // A token, so that the checks behind it are reached by inputs that carry
    // it; signals stay off: fuzz input must never signal a real process.
    config.access_token = "fuzz-token";
    config.interval_sec = 1.0;
    s->server = new telvar_serve::http_server(config, s->samples, s->streams);
    std::string error;
    if (!s->server->start(error)) {
        std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
        std::abort();
    }
    s->port = s->server->port();
    return s;
}

// Sends the bytes on a fresh connection and returns what came back until the
// status line ends, the server closes, or a short bounded wait runs out.
std::string exchange(int port, const uint8_t* data, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "connect failed";
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // The input is all there is: the server answers a whole request and
    // closes on a part of one, so nothing waits for a timeout.
    shutdown(fd, SHUT_WR);
    std::string got;
    for (int waits = 0; waits < 3 && got.find("\r\n") == std::string::npos; ++waits) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;  // a body cut short: bounded wait
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

void check_answer(const std::string& got) {
    if (got == "connect failed") {
        std::fprintf(stderr, "the server stopped accepting\n");
        std::abort();
    }
    if (got.empty()) return;  // closed without an answer: allowed for garbage
    if (got.size() < 12 || got.compare(0, 7, "HTTP/1.") != 0) {
        std::fprintf(stderr, "not a status line: %.40s\n", got.c_str());
        std::abort();
    }
    const std::string code = got.substr(9, 3);
    // 503 (too many streams) and 505 (unknown version) are answers; any other
    // server error is a fault.
    if (code[0] == '5' && code != "503" && code != "505") {
        std::fprintf(stderr, "server error %s\n", code.c_str());
        std::abort();
    }
}

live_server* g_server = nullptr;

void probe() {
    static const char healthz[] =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fuzz-token\r\n\r\n";
    std::string got = exchange(g_server->port, reinterpret_cast<const uint8_t*>(healthz),
                               sizeof healthz - 1);
    if (got.compare(0, 13, "HTTP/1.1 200 ") != 0) {
        std::fprintf(stderr, "the server does not answer /healthz: %.40s\n", got.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_server = start();
    // The fuzzer ends with exit(): the server's threads stop before the
    // statics they use (the route table among them) are destroyed.
    std::atexit([] {
        g_server->server->stop();
        g_server->samples.stop();
    });
    // The probe: a plain request reaches the routes through the parser.
    probe();
    // A client on loopback has its user's rights without a token; a wrong
    // one is refused.
    static const char refused[] =
        "GET /api/cpu HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong-token\r\n\r\n";
    std::string got =
        exchange(g_server->port, reinterpret_cast<const uint8_t*>(refused), sizeof refused - 1);
    if (got.compare(0, 13, "HTTP/1.1 401 ") != 0) {
        std::fprintf(stderr, "the token check is not reached: %.40s\n", got.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned count = 0;
    check_answer(exchange(g_server->port, data, size));
    // Now and then: is the server still there for an honest client?
    if (++count % 128 == 0) probe();
    return 0;
}
