#include "gate.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace telvar_serve {
namespace {

// A refused request is read and dropped for this long after its answer, so
// that closing with unread bytes does not reset the answer away.
constexpr auto k_linger = std::chrono::seconds(2);
constexpr int k_tick_ms = 100;
// How long an unfinished request keeps its place when the connections are
// all taken.
constexpr auto k_grace = std::chrono::seconds(1);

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
    peek_.assign(limits_.max_header_bytes + 1, 0);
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
        stopping_ = true;
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    {
        // The daemon's threads may still tell of closed connections, but
        // no longer wake the thread.
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void gate::closed(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    handed_.erase(fd);
    // A place is free: new connections waiting in the kernel's queue may come.
    if (paused_ && !stopped_) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
}

bool gate::full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size() + handed_.size() >= limits_.max_connections;
}

bool gate::may_give_way(clock::time_point now) const {
    return !waiting_.empty() &&
           (waiting_.front().answered || now - waiting_.front().accepted >= k_grace);
}

void gate::forget(waiting_list::iterator it, bool close_it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    if (close_it) ::close(it->fd);
    waiting_by_fd_.erase(it->fd);
    waiting_.erase(it);
}

void gate::answer(waiting_list::iterator it, const char* status, const char* message) {
    refuse(it->fd, status, message);
    it->answered = true;
    it->deadline = clock::now() + k_linger;
    // Answered ones go to the front: they are the first to give way.
    waiting_.splice(waiting_.begin(), waiting_, it);
}

void gate::pass_on(waiting_list::iterator it) {
    const int fd = it->fd;
    const sockaddr_storage peer = it->peer;
    const socklen_t len = it->peer_len;
    forget(it, false);
    {
        // Counted from now: the daemon may tell of its end before the
        // hand-over returns.
        std::lock_guard<std::mutex> lock(mutex_);
        handed_.insert(fd);
    }
    if (!next_(fd, peer, len)) {
        std::lock_guard<std::mutex> lock(mutex_);
        handed_.erase(fd);
    }
}

void gate::listen_for(bool on) {
    // With every connection taken, new ones wait in the kernel's queue: the
    // listening socket is left out of the wait (it would stay readable)
    // until a place is free or one can give way.
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    paused_ = !on;
}

bool gate::connection_queued() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void gate::take_new() {
    const auto header_time = std::chrono::seconds(limits_.header_seconds);
    for (;;) {
        if (full()) {
            // One gives way only to a connection that is there; until then
            // the listening socket stays in the wait.
            if (!connection_queued()) return;
            if (!may_give_way(clock::now())) {
                listen_for(false);
                return;
            }
            forget(waiting_.begin(), true);
        }
        unfinished u{};
        u.peer_len = sizeof u.peer;
        u.fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&u.peer), &u.peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (u.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // Out of descriptors: the oldest unfinished request gives
            // way, or, with none, the next try waits a moment (the
            // listening socket stays readable, which would spin).
            if (waiting_.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return;
            }
            forget(waiting_.begin(), true);
            continue;
        }
        if (u.fd < 0) return;
        u.accepted = clock::now();
        u.deadline = u.accepted + header_time;
        waiting_.push_back(u);
        waiting_by_fd_[u.fd] = std::prev(waiting_.end());
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = u.fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, u.fd, &ev);
    }
}

void gate::readable(waiting_list::iterator it, bool peer_done) {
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
    ssize_t n = ::recv(it->fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        forget(it, true);
        return;
    }
    const char* data = peek_.data();
    const size_t got = static_cast<size_t>(n);
    const char* line_end = static_cast<const char*>(std::memchr(data, '\n', got));
    const size_t line = line_end ? static_cast<size_t>(line_end - data) : got;
    if (line > limits_.max_request_line) {
        answer(it, "414 URI Too Long", "request line too long");
        return;
    }
    if (find_header_end(data, got) != nullptr) {
        pass_on(it);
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
}

void gate::expire(clock::time_point now) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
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

void gate::run() {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd_, events, 64, k_tick_ms);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd_) {
                uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
                if (!stopping_) continue;
                for (const unfinished& u : waiting_) ::close(u.fd);
                waiting_.clear();
                waiting_by_fd_.clear();
                return;
            }
            if (fd == listen_fd_) {
                take_new();
                continue;
            }
            auto found = waiting_by_fd_.find(fd);
            if (found != waiting_by_fd_.end()) {
                readable(found->second, (events[i].events & (EPOLLRDHUP | EPOLLHUP)) != 0);
            }
        }
        const auto now = clock::now();
        expire(now);
        // Room again, or an unfinished request that has had its while.
        if (paused_ && (!full() || may_give_way(now))) listen_for(true);
    }
}

}  // namespace telvar_serve
