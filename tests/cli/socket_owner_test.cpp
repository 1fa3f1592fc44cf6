// The owner of a loopback connection's client end, as the kernel's socket
// table tells it: by netlink and by /proc/net, for IPv4 and IPv6, for a
// socket made under another user's credentials too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "serve/viewer.h"

namespace {

using telvar_serve::socket_owner;
using telvar_serve::socket_owner_from_proc_net;

// Opens real TCP connections over loopback and asks both lookups, socket_owner and
// socket_owner_from_proc_net, which uid owns the client's end. connect_over_loopback fills a
// connection with the descriptors and the two addresses that the lookups take, and the connection
// closes its descriptors when it goes out of scope. The client socket comes from a function passed
// in, so the same steps serve a socket of the process's own user and one of another user.
constexpr uid_t k_other_uid = 65534;

// Owns its descriptors, with -1 for one not opened yet, so a setup that stops halfway still closes
// what it made. Pass it by reference: a copy would close the same descriptors twice.
struct connection {
    int listener = -1, client = -1, accepted = -1;
    sockaddr_storage client_end{}, server_end{};
    ~connection() {
        for (int fd : {listener, client, accepted}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

// The port stays 0 from the zeroed storage, which lets bind pick a free one. INADDR_LOOPBACK is in
// host order and needs htonl; in6addr_loopback is already in network order.
sockaddr_storage loopback(int family) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
}

// A connection over loopback whose client socket is made by make_client.
void connect_over_loopback(int family, connection& c, int (*make_client)(int)) {
    // The ASSERT macros return from the function they stand in, so this one has to be void.
    c.listener = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage at = loopback(family);
    const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(::bind(c.listener, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(c.listener, 1), 0);
    socklen_t got = sizeof at;
    // Reads back the port the kernel chose, since connect below needs it.
    ASSERT_EQ(::getsockname(c.listener, reinterpret_cast<sockaddr*>(&at), &got), 0);
    c.client = make_client(family);
    ASSERT_GE(c.client, 0);
    // One thread is enough: the kernel completes the handshake into the listen queue, so connect
    // returns before accept is called.
    ASSERT_EQ(::connect(c.client, reinterpret_cast<sockaddr*>(&at), len), 0);
    c.accepted = ::accept(c.listener, nullptr, nullptr);
    // Reset each time, because the call before overwrote it with the size of the address it
    // returned.
    got = sizeof c.client_end;
    ASSERT_EQ(::getsockname(c.client, reinterpret_cast<sockaddr*>(&c.client_end), &got), 0);
    got = sizeof c.server_end;
    ASSERT_EQ(::getpeername(c.client, reinterpret_cast<sockaddr*>(&c.server_end), &got), 0);
}

int own_socket(int family) { return ::socket(family, SOCK_STREAM, 0); }

// A socket belongs to whoever made it: made here on a thread that holds
// another uid, while the process stays root.
int others_socket(int family) {
    // The raw system call changes the uid of this thread alone, whereas glibc's setresuid applies
    // to every thread. Descriptors are shared across the process, so fd stays usable after the
    // join. It remains -1 if the uid could not be changed.
    int fd = -1;
    std::thread([&] {
        if (::syscall(SYS_setresuid, k_other_uid, k_other_uid, k_other_uid) == 0) {
            fd = ::socket(family, SOCK_STREAM, 0);
        }
    }).join();
    return fd;
}

}  // namespace

TEST(SocketOwner, TheClientEndsOwnerByNetlinkAndByProcNet) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        connection c;
        connect_over_loopback(family, c, own_socket);
        // A start value that shows whether the lookup really wrote its answer; it is set again
        // before the second one.
        uid_t uid = 12345;
        ASSERT_TRUE(socket_owner(c.client_end, c.server_end, uid));
        EXPECT_EQ(uid, ::geteuid());
        uid = 12345;
        ASSERT_TRUE(socket_owner_from_proc_net(c.client_end, c.server_end, uid));
        EXPECT_EQ(uid, ::geteuid());
        // A port nobody uses names no socket.
        auto* port = family == AF_INET6
                         ? &reinterpret_cast<sockaddr_in6*>(&c.server_end)->sin6_port
                         : &reinterpret_cast<sockaddr_in*>(&c.server_end)->sin_port;
        *port = htons(static_cast<uint16_t>(ntohs(*port) ^ 1));
        // The port now differs in its lowest bit, as 40000 and 40001 do, while the client's end is
        // unchanged. Both lookups must therefore match the two ends, not the client's alone.
        EXPECT_FALSE(socket_owner(c.client_end, c.server_end, uid));
        EXPECT_FALSE(socket_owner_from_proc_net(c.client_end, c.server_end, uid));
    }
}

TEST(SocketOwner, ASocketMadeAsAnotherUserIsThatUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        connection c;
        connect_over_loopback(family, c, others_socket);
        // Starts as root, the test's own user, so a lookup that writes nothing or names this
        // process fails the comparison.
        uid_t uid = 0;
        ASSERT_TRUE(socket_owner(c.client_end, c.server_end, uid));
        EXPECT_EQ(uid, k_other_uid);
        uid = 0;
        ASSERT_TRUE(socket_owner_from_proc_net(c.client_end, c.server_end, uid));
        EXPECT_EQ(uid, k_other_uid);
    }
}
