#include "io/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "io/sys.h"

namespace tv::io {

bool netlink_send(int fd, const void* request, size_t len) noexcept {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    iovec iov{const_cast<void*>(request), len};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sys().sendmsg(fd, &msg, 0) == static_cast<ssize_t>(len);
}

ssize_t netlink_receive(int fd, void* buf, size_t cap) noexcept {
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC: the length of the whole answer, so that a cut one shows.
        ssize_t n = sys().recvfrom(fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // Only the kernel (port 0) answers; anything else sent to this socket
        // is no part of the conversation.
        if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        return static_cast<size_t>(n) <= cap ? n : -1;
    }
}

}  // namespace tv::io
