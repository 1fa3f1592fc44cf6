// Every socket of the machine, and the processes that hold it: found by
// matching the socket inodes with the /proc/PID/fd links the caller may read.
#include "collectors/connections.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "io/parse.h"
#include "io/reader.h"

namespace tv {
namespace {

query_buffer s_buf{64 * 1024};
// Shared by both queries: telvar_connections refills it without sorting by inode, so find_socket
// may only follow sockets_by_inode.
socket_table s_table;

// One descriptor of a process that is a socket.
struct socket_owner {
    uint64_t inode;
    int32_t pid;
    int32_t fd;
    uint32_t name_off;  // the process's name in s_names
};

// Sorted by inode once find_owners returns, which the binary search in write_owners relies on. A
// name_off of UINT32_MAX marks a name that could not be read.
heap_table<socket_owner, hooked_heap> s_owners;
text_arena s_names;

// "socket:[12345]" -> 12345; 0 for any other link.
uint64_t socket_inode(const char* link, ssize_t n) noexcept {
    // The shortest match is 10 bytes: 8 of prefix, one digit and the bracket. The length is passed
    // in because readlinkat adds no terminator.
    if (n < 10 || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']') return 0;
    uint64_t v = 0;
    for (ssize_t i = 8; i < n - 1; ++i) {
        if (link[i] < '0' || link[i] > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(link[i] - '0');
    }
    return v;
}

// The name of a process (its comm) into the names, once it is known to hold
// a socket.
uint32_t process_name(int procfd, const char* pid_name) noexcept {
    char rel[40];
    std::snprintf(rel, sizeof rel, "%s/comm", pid_name);
    char text[64];
    ssize_t n = io::read_once_at(procfd, rel, text, sizeof text);
    if (n <= 0) return UINT32_MAX;
    if (text[n - 1] == '\n') --n;
    return s_names.add(text, static_cast<size_t>(n));
}

void scan_process(int procfd, const char* pid_name, int32_t pid) noexcept {
    char rel[40];
    std::snprintf(rel, sizeof rel, "%s/fd", pid_name);
    int fd = ::openat(procfd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // not the caller's to read: its sockets show no owner
    io::DirReader dir(fd);
    uint32_t name = UINT32_MAX;
    // Kept apart from name, so that a comm that failed to read is not tried again for every
    // further socket of the process.
    bool named = false;
    while (const char* entry = dir.next()) {
        int32_t number = io::whole_name(entry);
        if (number < 0) continue;
        char link[32];
        ssize_t n = ::readlinkat(fd, entry, link, sizeof link);
        // readlinkat cuts a long target without an error, so a full buffer counts as no socket. A
        // real one fits: 8 bytes of prefix, up to 20 digits and the bracket make 29 of the 32.
        uint64_t inode = n > 0 && n < static_cast<ssize_t>(sizeof link) ? socket_inode(link, n) : 0;
        if (!inode) continue;
        if (!named) {
            name = process_name(procfd, pid_name);
            named = true;
        }
        socket_owner* o = s_owners.push();
        if (!o) return;
        *o = socket_owner{inode, pid, number, name};
    }
}

void find_owners() noexcept {
    s_owners.clear();
    // Cleared together with the owners, whose name_off values point into it.
    s_names.clear();
    io::DirReader dir("/proc");
    if (!dir.ok()) return;
    while (const char* name = dir.next()) {
        int32_t pid = io::whole_name(name);
        if (pid > 0) scan_process(dir.fd(), name, pid);
    }
    std::sort(s_owners.data, s_owners.data + s_owners.count,
              [](const socket_owner& a, const socket_owner& b) {
                  // The pid and fd break ties, so that a socket's holders come out in a fixed
                  // order.
                  return a.inode != b.inode ? a.inode < b.inode
                         : a.pid != b.pid   ? a.pid < b.pid
                                            : a.fd < b.fd;
              });
}

void write_owners(strbuf* b, uint64_t inode) noexcept {
    strbuf_append_literal(b, ",\"processes\":[");
    const socket_owner* end = s_owners.data + s_owners.count;
    // The first owner of the inode, if there is one; the loop then runs until the inode changes.
    // With owners of inodes 7, 9, 9 and 12, a search for 9 starts at the second entry and writes
    // two objects.
    const socket_owner* o = std::lower_bound(
        static_cast<const socket_owner*>(s_owners.data), end, inode, [](const socket_owner& x, uint64_t v) { return x.inode < v; });
    // Inode 0 (a socket in TIME-WAIT) belongs to no one.
    for (bool first = true; inode != 0 && o != end && o->inode == inode; ++o, first = false) {
        if (!first) strbuf_append_literal(b, ",");
        strbuf_append_literal(b, "{\"pid\":");
        strbuf_append_i64(b, o->pid);
        strbuf_append_literal(b, ",\"name\":");
        json_text_or_null(b, o->name_off == UINT32_MAX ? nullptr : s_names.at(o->name_off));
        strbuf_append_literal(b, ",\"fd\":");
        strbuf_append_i64(b, o->fd);
        strbuf_append_literal(b, "}");
    }
    strbuf_append_literal(b, "]");
}

}  // namespace

const socket_table* sockets_by_inode() noexcept {
    if (!read_socket_table(s_table)) return nullptr;
    std::sort(s_table.rows.data, s_table.rows.data + s_table.rows.count,
              [](const socket_row& a, const socket_row& b) { return a.inode < b.inode; });
    return &s_table;
}

const socket_row* find_socket(const socket_table& table, uint64_t inode) noexcept {
    const socket_row* end = table.rows.data + table.rows.count;
    const socket_row* r = std::lower_bound(
        static_cast<const socket_row*>(table.rows.data), end, inode, [](const socket_row& x, uint64_t v) { return x.inode < v; });
    // lower_bound gives the first row not below the inode, so equality still has to be checked.
    // Inode 0 is refused because several rows may carry it and none could be told apart.
    return r != end && r->inode == inode && inode != 0 ? r : nullptr;
}

void connections_release() noexcept {
    s_table.release();
    s_owners.release();
    s_names.release();
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_connections(void) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    // A failed reading and a machine without sockets give the same empty list.
    if (!read_socket_table(s_table)) return "[]";
    // Runs after the sockets are read: one closed in between is listed with no holder, and one
    // opened in between is not listed at all.
    find_owners();
    strbuf_append_literal(b, "[");
    for (uint32_t i = 0; i < s_table.rows.count; ++i) {
        const socket_row& row = s_table.rows.data[i];
        strbuf_append(b, i ? ",{" : "{");
        write_socket_fields(b, row, s_table);
        write_owners(b, row.inode);
        strbuf_append_literal(b, "}");
    }
    strbuf_append_literal(b, "]");
    return strbuf_text_or(b, "[]");
}
