// The front of the server: it accepts the connections itself and hands one
// to libmicrohttpd only once its request headers have arrived whole, and it
// counts the handed-over ones until the daemon closes them. A request has a
// fixed time from its connection for that (libmicrohttpd's idle timeout
// starts again with every byte, which lets a client trickling one byte now
// and then hold a connection for ever).
//
// Nobody gives way while there is room: a crowd of clients that connect at
// once and are slow to write keeps every connection. With every connection
// taken, the oldest unfinished one gives way to a new one that is there,
// once it has had a second (a client that means to send its request sends
// it at once); with none to give way, new ones wait in the kernel's queue.
// An overlong request line or header block is answered here (414, 431)
// before the parser spends memory on it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace telvar_serve {

struct gate_limits {
    size_t max_request_line = 8 * 1024;
    size_t max_header_bytes = 64 * 1024;
    unsigned header_seconds = 10;  // from the connection to the end of its headers
    unsigned max_connections = 256;  // unfinished ones and handed-over ones together
};

class gate {
public:
    using clock = std::chrono::steady_clock;

    // Called on the gate's thread with a connection whose headers are in;
    // it owns the socket from then on. False when it could not take it (the
    // socket is closed then all the same).
    using hand_over = std::function<bool(int fd, const sockaddr_storage& peer, socklen_t len)>;

    gate(const gate_limits& limits, hand_over next) : limits_(limits), next_(std::move(next)) {}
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

    // Told by the daemon's threads that it is closing a handed-over
    // connection (its descriptor is still open during the call).
    void closed(int fd);

private:
    // A connection still sending its headers, on the gate's thread alone.
    struct unfinished {
        int fd;
        clock::time_point accepted;
        clock::time_point deadline;
        sockaddr_storage peer;
        socklen_t peer_len;
        bool answered;  // refused already, draining until the client closes
    };
    using waiting_list = std::list<unfinished>;

    void run();
    void take_new();
    bool connection_queued() const;
    void readable(waiting_list::iterator it, bool peer_done);
    void expire(clock::time_point now);
    bool may_give_way(clock::time_point now) const;
    bool full();
    void forget(waiting_list::iterator it, bool close_it);
    void answer(waiting_list::iterator it, const char* status, const char* message);
    void pass_on(waiting_list::iterator it);
    void listen_for(bool on);

    const gate_limits limits_;
    hand_over next_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // New connections wait in the kernel's queue.
    std::atomic<bool> paused_{false};

    // Oldest first, answered ones in front: the front is the one that gives way.
    waiting_list waiting_;
    std::unordered_map<int, waiting_list::iterator> waiting_by_fd_;
    std::vector<char> peek_;  // a request's headers as far as they came

    std::mutex mutex_;  // guards what follows, shared with the daemon's threads
    std::unordered_set<int> handed_;  // descriptors the daemon has
    bool stopped_ = false;
};

}  // namespace telvar_serve
