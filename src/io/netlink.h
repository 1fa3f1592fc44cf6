// One conversation with the kernel over a netlink socket, through the
// system-call seam: a request sent to the kernel, and its answers taken from
// the kernel alone.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tv::io {

// Sends request (len bytes, a netlink message) to the kernel; true when all
// of it went.
bool netlink_send(int fd, const void* request, size_t len) noexcept;

// The next answer the kernel put on the socket, into buf. Interrupted calls
// are retried and messages of other senders passed over. Returns its length
// (0 when the socket gave nothing), or -1 when receiving failed or the
// answer was longer than cap.
ssize_t netlink_receive(int fd, void* buf, size_t cap) noexcept;

}  // namespace tv::io
