// The machine's socket table: TCP and UDP over IPv4 and IPv6 and UNIX
// sockets, asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG), and
// read from /proc/net for any table netlink refuses. Rows and names live in
// tables kept until cleanup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/strbuf.h"
#include "core/tables.h"

namespace tv {

struct socket_row {
    uint8_t family;    // AF_INET, AF_INET6 or AF_UNIX
    uint8_t type;      // SOCK_STREAM, SOCK_DGRAM or SOCK_SEQPACKET
    uint8_t protocol;  // IPPROTO_TCP, IPPROTO_UDP, 0 for UNIX sockets
    uint8_t state;     // the kernel's TCP state number (UNIX sockets use the same)
    bool has_queues;
    bool has_uid;
    bool has_name;     // a UNIX socket bound to a path or an abstract name
    uint16_t local_port, remote_port;
    uint8_t local[16], remote[16];  // network byte order; IPv4 in the first four
    uint32_t ifindex;  // the device the socket is bound to, 0 for none
    uint32_t recv_queue, send_queue;
    uint32_t uid;
    uint64_t inode;
    uint64_t peer_inode;  // UNIX sockets: the inode of the other end, 0 for none
    uint32_t name_off;    // in the table's names; the bytes as the kernel has them
    uint32_t name_len;
};

struct socket_table {
    heap_table<socket_row, hooked_heap> rows;
    text_arena names;
    void clear() noexcept {
        rows.clear();
        names.clear();
    }
    void release() noexcept {
        rows.release();
        names.release();
    }
};

// The five tables of the machine, in document order.
enum socket_kind { kind_tcp4, kind_tcp6, kind_udp4, kind_udp6, kind_unix, kind_count };

// One answer of a dump: a run of netlink messages as recv hands them out.
// Rows of kind are appended to table. Returns 1 when more answers follow, 0
// at the end of the dump, -errno when the kernel answered with an error and
// -EBADMSG for bytes that are no well-formed answer.
int parse_diag_answer(const uint8_t* data, size_t len, socket_kind kind,
                      socket_table& table) noexcept;

// One line of /proc/net/{tcp,tcp6,udp,udp6} or of /proc/net/unix; false for
// the title line and for lines that do not scan.
bool parse_proc_inet_line(const char* line, socket_kind kind, socket_row& row) noexcept;
bool parse_proc_unix_line(const char* line, socket_table& table, socket_row& row) noexcept;

// Fills table with every socket of the caller's network namespace. False,
// with a message, when no table could be read at all.
bool read_socket_table(socket_table& table) noexcept;

// The state in the words ss prints ("ESTAB", "LISTEN", "UNCONN", ...).
const char* socket_state_word(uint8_t state) noexcept;
// ss's name of the kind of socket: "tcp", "udp", "u_str", "u_dgr", "u_seq".
const char* socket_netid(const socket_row& row) noexcept;

// Writes the keys of one socket, from "family" to "peer_inode", without
// braces: the part telvar_connections and telvar_open_files share.
void write_socket_fields(strbuf* b, const socket_row& row, const socket_table& table) noexcept;

}  // namespace tv
