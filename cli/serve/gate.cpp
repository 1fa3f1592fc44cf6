#include "gate.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

namespace telvar_serve {
namespace {

using clock_type = std::chrono::steady_clock;

// A refused request is read and dropped for this long after its answer, so
// that closing with unread bytes does not reset the answer away.
constexpr auto k_linger = std::chrono::seconds(2);
constexpr int k_tick_ms = 100;
// How long an unfinished request keeps its place when the connections are
// all taken.
constexpr auto k_grace = std::chrono::seconds(1);

struct unfinished {
    int fd;
    clock_type::time_point accepted;
    clock_type::time_point deadline;
    sockaddr_storage peer;
    socklen_t peer_len;
    bool answered;  // refused already, draining until the client closes
};

const char* find_header_end(const char* data, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (data[i] != '\n') continue;
        if (data[i + 1] == '\n') return data + i + 2;
        if (i + 2 < n && data[i + 1] == '\r' && data[i + 2] == '\n') return data + i + 3;
    }
    return nullptr;
}

void drain(int fd) {
    char sink[16384];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return;
    }
}

void refuse(int fd, const char* status, const char* message) {
    drain(fd);
    const std::string body = std::string("{\"error\":\"") + message + "\"}";
    const std::string text = std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

gate::~gate() { stop(); }

bool gate::listen(const sockaddr_storage& address, std::string& error) {
    const bool v6 = address.ss_family == AF_INET6;
    listen_fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), len) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    return true;
}

int gate::port() const {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (listen_fd_ < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return 0;
    }
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void gate::start() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { run(); });
}

void gate::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void gate::run() {
    // Oldest first: the front is the one that gives way.
    std::list<unfinished> waiting;
    std::unordered_map<int, std::list<unfinished>::iterator> by_fd;
    std::vector<char> peek(limits_.max_header_bytes + 1);
    const auto header_time = std::chrono::seconds(limits_.header_seconds);

    auto forget = [&](std::list<unfinished>::iterator it, bool close_it) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
        if (close_it) ::close(it->fd);
        by_fd.erase(it->fd);
        waiting.erase(it);
    };
    auto answer = [&](std::list<unfinished>::iterator it, const char* status, const char* message) {
        refuse(it->fd, status, message);
        it->answered = true;
        it->deadline = clock_type::now() + k_linger;
        // Answered ones go to the front: they are the first to give way.
        waiting.splice(waiting.begin(), waiting, it);
    };
    // With every connection taken, new ones wait in the kernel's queue: the
    // listening socket is left out of the wait (it would stay readable)
    // until one ends.
    bool paused = false;
    auto listen_for = [&](bool on) {
        epoll_event ev{};
        ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.fd = listen_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
        paused = !on;
    };
    auto full = [&]() { return open_() + waiting.size() >= limits_.max_connections; };
    auto take_new = [&]() {
        for (;;) {
            if (full()) {
                // The oldest unfinished request gives way to a new one, once
                // it has had a while (a client that means to send its
                // request sends it at once).
                if (waiting.empty() || !(waiting.front().answered ||
                                         clock_type::now() - waiting.front().accepted >= k_grace)) {
                    listen_for(false);
                    return;
                }
                forget(waiting.begin(), true);
            }
            unfinished u{};
            u.peer_len = sizeof u.peer;
            u.fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&u.peer), &u.peer_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (u.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                // Out of descriptors: the oldest unfinished request gives
                // way, or, with none, the next try waits a moment (the
                // listening socket stays readable, which would spin).
                if (waiting.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
                forget(waiting.begin(), true);
                continue;
            }
            if (u.fd < 0) return;
            if (waiting.size() >= limits_.max_unfinished) forget(waiting.begin(), true);
            u.accepted = clock_type::now();
            u.deadline = u.accepted + header_time;
            waiting.push_back(u);
            auto it = std::prev(waiting.end());
            by_fd[u.fd] = it;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.fd = u.fd;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, u.fd, &ev);
        }
    };
    auto readable = [&](std::list<unfinished>::iterator it, bool peer_done) {
        if (it->answered) {
            char sink[16384];
            for (;;) {
                ssize_t n = ::recv(it->fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                forget(it, true);
                return;
            }
        }
        ssize_t n = ::recv(it->fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            forget(it, true);
            return;
        }
        const char* data = peek.data();
        const size_t got = static_cast<size_t>(n);
        const char* line_end = static_cast<const char*>(std::memchr(data, '\n', got));
        const size_t line = line_end ? static_cast<size_t>(line_end - data) : got;
        if (line > limits_.max_request_line) {
            answer(it, "414 URI Too Long", "request line too long");
            return;
        }
        if (find_header_end(data, got) != nullptr) {
            const int fd = it->fd;
            const sockaddr_storage peer = it->peer;
            const socklen_t len = it->peer_len;
            forget(it, false);
            next_(fd, peer, len);
            return;
        }
        if (got > limits_.max_header_bytes) {
            answer(it, "431 Request Header Fields Too Large", "request headers too large");
        } else if (peer_done) {
            // The client has sent all it will: a part of a request, never
            // whole. Read first, so that the close is not a reset.
            drain(it->fd);
            forget(it, true);
        }
    };

    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd_, events, 64, k_tick_ms);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd_) {
                for (const unfinished& u : waiting) ::close(u.fd);
                return;
            }
            if (fd == listen_fd_) {
                take_new();
                continue;
            }
            auto found = by_fd.find(fd);
            if (found != by_fd.end()) {
                readable(found->second, (events[i].events & (EPOLLRDHUP | EPOLLHUP)) != 0);
            }
        }
        // Room again, or an unfinished request that has had its while.
        if (paused && (!full() || (!waiting.empty() &&
                                   clock_type::now() - waiting.front().accepted >= k_grace))) {
            listen_for(true);
        }
        const auto now = clock_type::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            auto next = std::next(it);
            if (it->deadline <= now) {
                if (it->answered) {
                    forget(it, true);
                } else {
                    answer(it, "408 Request Timeout", "the request headers took too long");
                }
            }
            it = next;
        }
    }
}

}  // namespace telvar_serve
