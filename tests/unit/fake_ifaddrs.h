// A getifaddrs stand-in for the interface tests: a list built from
// (name, family, address, prefix) entries, the netmask made from the prefix
// (-1: no netmask); family 0 gives an entry without an address.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace tvtest {

// For AF_INET and AF_INET6, addr must be text that inet_pton accepts for that family. Other
// families use neither addr nor prefix.
struct FakeAddr {
    std::string name;
    int family;
    std::string addr;
    int prefix;
};

// A test fills entries and fail_errno; nodes and addrs are the storage behind the list handed out.
// They are deques because adding at the end leaves earlier elements in place, so the pointers
// between them stay valid.
struct FakeAddrList {
    std::vector<FakeAddr> entries;
    int fail_errno = 0;
    int freed = 0;
    std::deque<ifaddrs> nodes;
    std::deque<sockaddr_storage> addrs;
};

// One shared instance, since the getifaddrs signature has no room for a context. Its state lasts
// from test to test until it is reset.
inline FakeAddrList& fake_addr_list() {
    static FakeAddrList list;
    return list;
}

// Sets bits from the top of each byte, in network order: prefix 20 gives ff ff f0 00. The prefix
// must not exceed 32 for IPv4 or 128 for IPv6.
inline void set_mask(sockaddr_storage& s, int family, int prefix) {
    std::memset(&s, 0, sizeof s);
    s.ss_family = static_cast<sa_family_t>(family);
    unsigned char* bytes =
        family == AF_INET
            ? reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in&>(s).sin_addr)
            : reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
    for (int i = 0; i < prefix; ++i) bytes[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

// Each successful call rebuilds the storage, so a list from an earlier call is no longer valid. A
// failing call leaves both the storage and *out as they were.
inline int fake_getifaddrs(ifaddrs** out) {
    FakeAddrList& l = fake_addr_list();
    if (l.fail_errno) {
        errno = l.fail_errno;
        return -1;
    }
    l.nodes.clear();
    l.addrs.clear();
    ifaddrs* prev = nullptr;
    *out = nullptr;
    for (FakeAddr& f : l.entries) {
        ifaddrs& n = l.nodes.emplace_back();
        std::memset(&n, 0, sizeof n);
        // Points into the entry's own string, so entries must not change while the list is in use.
        n.ifa_name = f.name.data();
        if (f.family == AF_INET || f.family == AF_INET6) {
            sockaddr_storage& a = l.addrs.emplace_back();
            std::memset(&a, 0, sizeof a);
            a.ss_family = static_cast<sa_family_t>(f.family);
            void* dst = f.family == AF_INET
                            ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(a).sin_addr)
                            : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
            inet_pton(f.family, f.addr.c_str(), dst);
            n.ifa_addr = reinterpret_cast<sockaddr*>(&a);
            if (f.prefix >= 0) {
                sockaddr_storage& m = l.addrs.emplace_back();
                set_mask(m, f.family, f.prefix);
                n.ifa_netmask = reinterpret_cast<sockaddr*>(&m);
            }
        } else if (f.family) {
            sockaddr_storage& a = l.addrs.emplace_back();
            std::memset(&a, 0, sizeof a);
            a.ss_family = static_cast<sa_family_t>(f.family);
            n.ifa_addr = reinterpret_cast<sockaddr*>(&a);
        }
        // The zeroed ifa_next of the last node ends the list; with no entries *out stays null.
        if (prev)
            prev->ifa_next = &n;
        else
            *out = &n;
        prev = &n;
    }
    return 0;
}

// Releases nothing, because the deques own the nodes; the count lets a test check that the list
// was given back.
inline void fake_freeifaddrs(ifaddrs*) { ++fake_addr_list().freed; }

}  // namespace tvtest
