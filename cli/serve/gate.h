// The front of the server: it accepts the connections itself and hands one
// to libmicrohttpd only once its request headers have arrived whole. A
// request has a fixed time from its connection for that (libmicrohttpd's
// idle timeout starts again with every byte, which lets a client trickling
// one byte now and then hold a connection for ever). When the unfinished
// ones fill their share of the connections, or every connection is taken,
// the oldest unfinished one gives way to the newest (once it has had a
// second); with none to give way, new ones wait in the kernel's queue. An overlong request line or header block is answered here
// (414, 431) before the parser spends memory on it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace telvar_serve {

struct gate_limits {
    size_t max_request_line = 8 * 1024;
    size_t max_header_bytes = 64 * 1024;
    unsigned header_seconds = 10;  // from the connection to the end of its headers
    unsigned max_unfinished = 192;  // connections still sending their headers
    unsigned max_connections = 256;  // these and the handed over ones together
};

class gate {
public:
    // Called on the gate's thread with a connection whose headers are in;
    // it owns the socket from then on (libmicrohttpd closes it in any case).
    using hand_over = std::function<void(int fd, const sockaddr_storage& peer, socklen_t len)>;

    // How many handed-over connections are still open.
    using count = std::function<unsigned()>;

    gate(const gate_limits& limits, hand_over next, count open)
        : limits_(limits), next_(std::move(next)), open_(std::move(open)) {}
    ~gate();
    gate(const gate&) = delete;
    gate& operator=(const gate&) = delete;

    // Binds and listens; false with a message when it cannot.
    bool listen(const sockaddr_storage& address, std::string& error);
    // The port bound.
    int port() const;
    // Serves on a thread of its own until stop().
    void start();
    // Closes every unfinished connection and the listening socket.
    void stop();

private:
    void run();

    const gate_limits limits_;
    hand_over next_;
    count open_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace telvar_serve
