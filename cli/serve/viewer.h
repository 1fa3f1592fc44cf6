// Who a client is, and what it may see and do.
//
// The holder of the access token has the server's rights. A client on
// loopback without the token has the rights of the user who owns its end of
// the connection (the kernel's socket table says who). Anyone else gets the
// machine-wide routes only.
//
// A local user's view is decided by the kernel, not by a rule of ours: the
// library answers as the server always does (its caches and rates stay the
// server's own), then a short-lived thread that holds only that user's
// credentials (uid, gid, groups, no capabilities; credentials are per
// thread for the system calls, so raw syscall() is used where the C library
// would change every thread) tries each process's files in /proc. What the
// user cannot open is taken out of the answer: a process it cannot see is
// left out, a field it cannot read is null and listed in "denied". Signals
// from a local user are sent from such a thread too, so kill(2)'s own check
// decides at the moment of sending.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telvar_serve {

using document = std::shared_ptr<const std::string>;

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback(const sockaddr_storage& address);

// The uid owning the socket whose local end is client_end and whose remote
// end is server_end, in this network namespace: NETLINK_SOCK_DIAG first,
// /proc/net/tcp and tcp6 when netlink cannot say. False when not found.
bool socket_owner(const sockaddr_storage& client_end, const sockaddr_storage& server_end,
                  uid_t& uid);
// The same from /proc/net/tcp and tcp6 alone.
bool socket_owner_from_proc_net(const sockaddr_storage& client_end,
                                const sockaddr_storage& server_end, uid_t& uid);

// The credentials of one local user.
class user_rights {
public:
    explicit user_rights(uid_t uid) : uid_(uid) {}

    uid_t uid() const { return uid_; }
    // Root, or the server's own user: the server's rights are no more.
    bool unrestricted() const;
    // The server can take on the user's credentials (it runs as root).
    bool can_switch() const;
    // Runs f on a new thread holding only the user's credentials (its
    // groups as they are at the call); false (and f not run) when they
    // cannot all be taken on.
    bool run_as(const std::function<void()>& f) const;

private:
    uid_t uid_;
};

// The answer of a per-process route as the user sees it: every JSON object
// with a whole-number "pid" is a process; one the user cannot see is removed
// from its array (or, at the top, the whole answer is null), and its fields
// the user may not read are null (and named in its "denied" list, where it
// has one). When the server cannot take on the user's credentials, the user
// sees only processes it owns, without their private fields.
document restrict_processes(const document& text, const user_rights& user);

// How far the user reaches into one process: not at all, to what anyone
// who sees it may read, or into its private files as well.
enum class process_access { none, seen, files };
process_access access_to(int pid, const user_rights& user);

}  // namespace telvar_serve
