#include "viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace telvar_serve {
namespace {

using json = nlohmann::ordered_json;

// A user without an entry in the user database gets no group of its own.
constexpr gid_t k_no_group = 65534;

struct endpoint {
    bool v6;  // false: the IPv4 address is in bytes[0..3]
    unsigned char bytes[16];
    uint16_t port;
};

endpoint endpoint_of(const sockaddr_storage& a) {
    endpoint e{};
    if (a.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
        e.port = ntohs(a6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            std::memcpy(e.bytes, a6->sin6_addr.s6_addr + 12, 4);
        } else {
            e.v6 = true;
            std::memcpy(e.bytes, a6->sin6_addr.s6_addr, 16);
        }
    } else {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
        e.port = ntohs(a4->sin_port);
        std::memcpy(e.bytes, &a4->sin_addr, 4);
    }
    return e;
}

// One exact lookup in the kernel's table of TCP sockets.
bool diag_lookup(const endpoint& client, const endpoint& server, int family, uid_t& uid) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(client.port);
    id.idiag_dport = htons(server.port);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [family](__be32* to, const endpoint& e) {
        if (family == AF_INET6 && !e.v6) {
            // An IPv4 peer of an IPv6 socket, as the kernel keeps it.
            unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            std::memcpy(mapped + 12, e.bytes, 4);
            std::memcpy(to, mapped, 16);
        } else {
            std::memcpy(to, e.bytes, e.v6 ? 16 : 4);
        }
    };
    put(id.idiag_src, client);
    put(id.idiag_dst, server);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            found = true;
        }
    }
    ::close(fd);
    return found;
}

// "0100007F:1F4D" (IPv4) or 32 hex digits and a port (IPv6), as /proc/net/tcp
// writes them: the address in the kernel's words, in this machine's order.
bool parse_proc_endpoint(const char* text, endpoint& e) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const size_t digits = static_cast<size_t>(colon - text);
    if (digits != 8 && digits != 32) return false;
    uint32_t words[4] = {};
    for (size_t w = 0; w < digits / 8; ++w) {
        char part[9] = {};
        std::memcpy(part, text + w * 8, 8);
        words[w] = static_cast<uint32_t>(std::strtoul(part, nullptr, 16));
    }
    unsigned char bytes[16];
    std::memcpy(bytes, words, sizeof bytes);
    static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    e = endpoint{};
    if (digits == 8) {
        std::memcpy(e.bytes, bytes, 4);
    } else if (std::memcmp(bytes, v4_mapped, 12) == 0) {
        std::memcpy(e.bytes, bytes + 12, 4);
    } else {
        e.v6 = true;
        std::memcpy(e.bytes, bytes, 16);
    }
    e.port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 16));
    return true;
}

bool same_endpoint(const endpoint& a, const endpoint& b) {
    return a.v6 == b.v6 && a.port == b.port && std::memcmp(a.bytes, b.bytes, a.v6 ? 16 : 4) == 0;
}

bool proc_net_lookup(const char* path, const endpoint& client, const endpoint& server, uid_t& uid) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    (void)!std::fgets(line, sizeof line, f);  // the column names
    while (!found && std::fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned state = 0, owner = 0;
        if (std::sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %u", local, remote, &state, &owner) !=
            4) {
            continue;
        }
        endpoint l, r;
        if (parse_proc_endpoint(local, l) && parse_proc_endpoint(remote, r) &&
            same_endpoint(l, client) && same_endpoint(r, server)) {
            uid = owner;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// What one process lets the user open, tried as the user.
struct access {
    bool visible = false;
    bool has_ticks = false;
    unsigned long long start_ticks = 0;
    uid_t owner = 0;
    bool exe = true, cwd = true, cmdline = true, fds = true, smaps = true, io = true,
         cgroup = true;
};

bool refused(int err) { return err == EACCES || err == EPERM; }

// True unless opening (and reading, where reading is checked) is refused.
bool may_read(int dirfd, const char* name, bool read_it) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !refused(errno);
    bool ok = true;
    if (read_it) {
        char buf[512];
        ok = ::read(fd, buf, sizeof buf) >= 0 || !refused(errno);
    }
    ::close(fd);
    return ok;
}

bool may_follow(int dirfd, const char* name) {
    char target[16];
    return ::readlinkat(dirfd, name, target, sizeof target) >= 0 || !refused(errno);
}

bool parse_start_ticks(const char* stat, unsigned long long& ticks) {
    const char* close = std::strrchr(stat, ')');
    if (close == nullptr) return false;
    // After the name: state is field 3, starttime field 22.
    const char* p = close + 1;
    for (int field = 3; field < 22 && p; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    return p != nullptr && std::sscanf(p, " %llu", &ticks) == 1;
}

// Whether the /proc this thread sees hides other users' processes from it
// (hidepid=1 or 2, without the gid= that exempts a group it is in).
bool proc_hides_others() {
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return true;
    char line[1024];
    bool hides = false;
    while (std::fgets(line, sizeof line, f)) {
        char point[256];
        if (std::sscanf(line, "%*s %*s %*s %*s %255s", point) != 1 || std::strcmp(point, "/proc") != 0) {
            continue;
        }
        const char* tail = std::strstr(line, " - proc ");
        if (tail == nullptr) continue;
        // The last mount on /proc is the one seen.
        hides = false;
        const char* hide = std::strstr(tail, "hidepid=");
        if (hide != nullptr && std::strncmp(hide + 8, "0", 1) != 0 &&
            std::strncmp(hide + 8, "off", 3) != 0) {
            hides = true;
            const char* gid = std::strstr(tail, ",gid=");
            if (gid != nullptr) {
                const gid_t exempt = static_cast<gid_t>(std::strtoul(gid + 5, nullptr, 10));
                gid_t groups[256];
                const long n = ::syscall(SYS_getgroups, 256, groups);
                bool member = static_cast<gid_t>(::syscall(SYS_getegid)) == exempt;
                for (long i = 0; i < n; ++i) member = member || groups[i] == exempt;
                hides = !member;
            }
        }
    }
    std::fclose(f);
    return hides;
}

access probe(int pid, bool in_depth, bool as_user) {
    access a;
    // The kernel lets a thread into its own process whatever its
    // credentials: the server's own process is judged as any other process
    // of the server's user would be, which the user may see (unless /proc
    // hides it) but not look into.
    const bool own = pid == ::getpid();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    const int dirfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return a;
    struct stat st{};
    if (::fstat(dirfd, &st) == 0) a.owner = st.st_uid;
    const int statfd = ::openat(dirfd, "stat", O_RDONLY | O_CLOEXEC);
    if (statfd >= 0) {
        char text[1024];
        const ssize_t n = ::read(statfd, text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            a.visible = true;
            a.has_ticks = parse_start_ticks(text, a.start_ticks);
        }
        ::close(statfd);
    }
    if (a.visible && own && as_user) {
        a.visible = !proc_hides_others();
        a.exe = a.cwd = a.fds = a.smaps = a.io = false;
    } else if (a.visible && !as_user) {
        a.exe = a.cwd = a.fds = a.smaps = a.io = a.cgroup = false;
    } else if (a.visible) {
        a.io = may_read(dirfd, "io", true);
        if (in_depth) {
            a.exe = may_follow(dirfd, "exe");
            a.cwd = may_follow(dirfd, "cwd");
            a.cmdline = may_read(dirfd, "cmdline", true);
            a.fds = may_read(dirfd, "fd", false);
            a.smaps = may_read(dirfd, "smaps_rollup", false);
            a.cgroup = may_read(dirfd, "cgroup", true);
        }
    }
    ::close(dirfd);
    return a;
}

bool is_process(const json& j) { return j.is_object() && j.contains("pid") && j["pid"].is_number_integer(); }

// A process object in depth (the detail of one process) has its own links.
// So does a socket's holder (its "fd"), which is shown only to a user who
// may read that process's descriptors, as ss shows it.
bool in_depth(const json& j) { return j.contains("cwd") || j.contains("denied") || j.contains("fd"); }

void collect(const json& j, std::map<int, bool>& pids) {
    if (is_process(j)) {
        bool& deep = pids[j["pid"].get<int>()];
        deep = deep || in_depth(j);
    }
    if (j.is_object() || j.is_array()) {
        for (const auto& item : j) collect(item, pids);
    }
}

void deny(json& j, const char* key, const char* part, const char* listed) {
    if (!j.contains(key)) return;
    json& value = j[key];
    if (part == nullptr) {
        if (value.is_object()) {
            for (auto& item : value) item = nullptr;
        } else {
            value = nullptr;
        }
    } else if (value.is_object() && value.contains(part)) {
        value[part] = nullptr;
    } else {
        return;
    }
    if (listed != nullptr && j.contains("denied") && j["denied"].is_array()) {
        json& list = j["denied"];
        for (const auto& name : list) {
            if (name == listed) return;
        }
        list.push_back(listed);
    }
}

struct guarded {
    bool access::*allowed;
    const char* key;
    const char* part;    // a figure inside an object
    const char* listed;  // its name in "denied"
};

// The fields the kernel gives only to those who may trace the process (or,
// for the command line and cgroup, to those who may see it at all).
const guarded k_guarded[] = {
    {&access::exe, "exe", nullptr, "exe"},
    {&access::cwd, "cwd", nullptr, "cwd"},
    {&access::cmdline, "cmdline", nullptr, "cmdline"},
    {&access::cmdline, "command", nullptr, nullptr},
    {&access::fds, "fds", nullptr, "fds"},
    // The descriptors of /api/open_files: checked before the query too, but
    // a pid may have passed to another user's process since.
    {&access::fds, "files", nullptr, "files"},
    {&access::smaps, "memory", "swap", "memory.swap"},
    {&access::smaps, "memory", "uss", "memory.uss"},
    {&access::smaps, "memory", "pss", "memory.pss"},
    {&access::io, "io", nullptr, "io"},
    {&access::io, "read_bytes_sec", nullptr, nullptr},
    {&access::io, "write_bytes_sec", nullptr, nullptr},
    {&access::cgroup, "cgroup", nullptr, "cgroup"},
};

// False when j is a process the user may not see.
bool restrict_value(json& j, const std::map<int, access>& seen, uid_t uid, bool as_user) {
    if (is_process(j)) {
        auto it = seen.find(j["pid"].get<int>());
        if (it == seen.end() || !it->second.visible) return false;
        const access& a = it->second;
        if (!as_user && a.owner != uid) return false;
        // A pid that went to another process since the library's reading.
        if (j.contains("start_ticks") && j["start_ticks"].is_number_unsigned() && a.has_ticks &&
            j["start_ticks"].get<unsigned long long>() != a.start_ticks) {
            return false;
        }
        if (j.contains("fd") && !a.fds) return false;
        for (const guarded& g : k_guarded) {
            if (!(a.*g.allowed)) deny(j, g.key, g.part, g.listed);
        }
    }
    if (j.is_array()) {
        json kept = json::array();
        for (auto& item : j) {
            if (restrict_value(item, seen, uid, as_user)) {
                kept.push_back(std::move(item));
            } else if (item.is_object() && item.contains("children") &&
                       item["children"].is_array()) {
                // A hidden process's children that the user sees take its place.
                json& children = item["children"];
                if (restrict_value(children, seen, uid, as_user)) {
                    for (auto& child : children) kept.push_back(std::move(child));
                }
            }
        }
        j = std::move(kept);
    } else if (j.is_object()) {
        for (auto& [key, item] : j.items()) {
            if (item.is_array() || item.is_object()) {
                if (!restrict_value(item, seen, uid, as_user)) item = nullptr;
            }
        }
    }
    return true;
}

// The user's group and supplementary groups as the system's databases give
// them now (a group change counts from the next request on); no group at
// all for a uid without an entry.
void groups_of(uid_t uid, gid_t& gid, std::vector<gid_t>& groups) {
    gid = k_no_group;
    groups.clear();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return;
    gid = entry.pw_gid;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
}

bool no_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data) {
        if (d.effective != 0 || d.permitted != 0) return false;
    }
    return true;
}

}  // namespace

bool is_loopback(const sockaddr_storage& address) {
    const endpoint e = endpoint_of(address);
    if (!e.v6) return e.bytes[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(e.bytes, one, 16) == 0;
}

bool socket_owner(const sockaddr_storage& client_end, const sockaddr_storage& server_end,
                  uid_t& uid) {
    const endpoint client = endpoint_of(client_end);
    const endpoint server = endpoint_of(server_end);
    const int family = client_end.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    if (diag_lookup(client, server, family, uid)) return true;
    // The client's own socket may be of the other family (a dual-stack
    // socket reaching an IPv4 address).
    if (!client.v6 && diag_lookup(client, server, family == AF_INET ? AF_INET6 : AF_INET, uid)) {
        return true;
    }
    return socket_owner_from_proc_net(client_end, server_end, uid);
}

bool socket_owner_from_proc_net(const sockaddr_storage& client_end,
                                const sockaddr_storage& server_end, uid_t& uid) {
    const endpoint client = endpoint_of(client_end);
    const endpoint server = endpoint_of(server_end);
    return proc_net_lookup("/proc/net/tcp", client, server, uid) ||
           proc_net_lookup("/proc/net/tcp6", client, server, uid);
}

bool user_rights::unrestricted() const { return uid_ == 0 || uid_ == ::geteuid(); }

bool user_rights::can_switch() const { return ::geteuid() == 0; }

bool user_rights::run_as(const std::function<void()>& f) const {
    // Looked up only here: most requests never act as their user.
    gid_t gid = k_no_group;
    std::vector<gid_t> groups;
    try {
        groups_of(uid_, gid, groups);
    } catch (const std::exception&) {
        return false;
    }
    bool ran = false;
    try {
        std::thread worker([&] {
            // Each call changes this thread alone; a failure leaves the
            // thread to end without running f.
            if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
            if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return;
            if (::syscall(SYS_setresuid, uid_, uid_, uid_) != 0) return;
            if (!no_capabilities()) return;
            ran = true;
            f();
        });
        worker.join();
    } catch (const std::exception&) {
        return false;
    }
    return ran;
}

document restrict_processes(const document& text, const user_rights& user) {
    if (!text || user.unrestricted()) return text;
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::make_shared<const std::string>("null");
    std::map<int, bool> pids;
    collect(j, pids);
    std::map<int, access> seen;
    const bool as_user = user.can_switch();
    auto look = [&] {
        for (const auto& [pid, deep] : pids) seen[pid] = probe(pid, deep, as_user);
    };
    if (as_user) {
        // Nothing is shown when the user's credentials cannot be taken on.
        if (!user.run_as(look)) seen.clear();
    } else {
        look();
    }
    if (!restrict_value(j, seen, user.uid(), as_user)) j = nullptr;
    return std::make_shared<const std::string>(
        j.dump(-1, ' ', false, json::error_handler_t::replace));
}

process_access access_to(int pid, const user_rights& user) {
    if (user.unrestricted()) return process_access::files;
    access a;
    if (user.can_switch()) {
        if (!user.run_as([&] { a = probe(pid, true, true); })) return process_access::none;
    } else {
        a = probe(pid, true, false);
        if (a.owner != user.uid()) a.visible = false;
    }
    if (!a.visible) return process_access::none;
    return a.fds && a.io && a.cwd ? process_access::files : process_access::seen;
}

}  // namespace telvar_serve
