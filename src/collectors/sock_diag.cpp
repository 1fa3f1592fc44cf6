/*
 * Collects TCP, UDP and Unix sockets into a socket_table and writes a row as JSON fields.
 * read_socket_table asks the kernel for one table after another over netlink and turns to
 * /proc/net for those it did not get. Both ways fill the same socket_row with the same state
 * numbers, so the writers need not know the source. Unix names live in table.names and a row holds
 * offset and length, so a row must be written with the table it came from. The dumps share one
 * static buffer, so two reads must not overlap.
 */
#include "collectors/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/json_values.h"
#include "io/netlink.h"
#include "io/reader.h"
#include "io/sys.h"
#include "telvar.h"

namespace tv {
namespace {

// What each of the five tables asks for, and the file that stands in for it.
struct kind_info {
    uint8_t family;
    uint8_t protocol;
    // Copied into the TCP and UDP rows; Unix rows take the type from their own message or line,
    // hence 0 in that entry.
    uint8_t type;
    const char* proc_file;
};

// Indexed by socket_kind, so the entries must stay in the order of that enum.
const kind_info k_kinds[kind_count] = {
    {AF_INET, IPPROTO_TCP, SOCK_STREAM, "/proc/net/tcp"},
    {AF_INET6, IPPROTO_TCP, SOCK_STREAM, "/proc/net/tcp6"},
    {AF_INET, IPPROTO_UDP, SOCK_DGRAM, "/proc/net/udp"},
    {AF_INET6, IPPROTO_UDP, SOCK_DGRAM, "/proc/net/udp6"},
    {AF_UNIX, 0, 0, "/proc/net/unix"},
};

// States 1 to 11 as ss names them; 12 (a request socket) as SYN-RECV too.
const char* const k_state_words[] = {
    "UNKNOWN",  "ESTAB",      "SYN-SENT",  "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",
    "UNCONN",   "CLOSE-WAIT", "LAST-ACK",  "LISTEN",   "CLOSING",    "SYN-RECV",
};

// Every TCP state ss -a asks for: 1 to 11.
constexpr uint32_t k_all_states = (1u << 12) - 1;

// Netlink answers of one dump; the kernel writes at most a few pages at a time.
alignas(8) uint8_t s_answer[64 * 1024];

// ---- netlink messages -------------------------------------------------------------

bool attribute_at(const uint8_t* p, const uint8_t* end, rtattr& attr) noexcept {
    if (end - p < static_cast<long>(sizeof(rtattr))) return false;
    std::memcpy(&attr, p, sizeof attr);
    // rta_len counts the header too. The lower bound keeps the payload length from wrapping below
    // zero and makes the caller's loop advance; the upper one keeps the payload inside the
    // message.
    return attr.rta_len >= sizeof(rtattr) && attr.rta_len <= end - p;
}

// Reads the fixed part of one message and ignores attributes after it. False means the body is too
// short, which makes parse_diag_answer give up the whole dump.
bool parse_inet(const uint8_t* body, size_t len, socket_kind kind, socket_table& table) noexcept {
    if (len < sizeof(inet_diag_msg)) return false;
    inet_diag_msg m;
    std::memcpy(&m, body, sizeof m);
    socket_row* row = table.rows.push();
    if (!row) return true;  // no room: the socket is left out, the answer still read
    const kind_info& k = k_kinds[kind];
    row->family = m.idiag_family == AF_INET6 ? AF_INET6 : AF_INET;
    // The message carries no protocol or socket type, so both come from the table that was asked
    // for.
    row->protocol = k.protocol;
    row->type = k.type;
    row->state = m.idiag_state;
    // Ports arrive in network byte order: the bytes 1F 90 become 8080.
    row->local_port = ntohs(m.id.idiag_sport);
    row->remote_port = ntohs(m.id.idiag_dport);
    // All 16 bytes are copied for both families; an IPv4 address sits in the first 4. They stay in
    // network order, as inet_ntop expects them.
    std::memcpy(row->local, m.id.idiag_src, 16);
    std::memcpy(row->remote, m.id.idiag_dst, 16);
    row->ifindex = m.id.idiag_if;
    row->has_queues = true;
    row->recv_queue = m.idiag_rqueue;
    row->send_queue = m.idiag_wqueue;
    row->has_uid = true;
    row->uid = m.idiag_uid;
    row->inode = m.idiag_inode;
    return true;
}

// Reads the fixed part, then walks the attributes that send_request asked for. An attribute that
// is absent or too short leaves its has_ flag unset; a malformed one ends the walk but keeps the
// row.
bool parse_unix(const uint8_t* body, size_t len, socket_table& table) noexcept {
    if (len < sizeof(unix_diag_msg)) return false;
    unix_diag_msg m;
    std::memcpy(&m, body, sizeof m);
    socket_row* row = table.rows.push();
    if (!row) return true;
    row->family = AF_UNIX;
    row->type = m.udiag_type;
    // The kernel uses the TCP state numbers for Unix sockets here, so k_state_words fits without
    // the mapping that parse_proc_unix_line needs.
    row->state = m.udiag_state;
    row->inode = m.udiag_ino;
    const uint8_t* p = body + NLMSG_ALIGN(sizeof m);
    const uint8_t* end = body + len;
    rtattr a;
    while (p < end && attribute_at(p, end, a)) {
        const uint8_t* data = p + RTA_LENGTH(0);
        size_t n = a.rta_len - RTA_LENGTH(0);
        switch (a.rta_type) {
        case UNIX_DIAG_NAME: {
            // The length is kept because an abstract name starts with a NUL and may hold more of
            // them. UINT32_MAX means the name could not be stored; the row then stays without one.
            uint32_t off = table.names.add(reinterpret_cast<const char*>(data), n);
            if (off != UINT32_MAX && n > 0) {
                row->has_name = true;
                row->name_off = off;
                row->name_len = static_cast<uint32_t>(n);
            }
            break;
        }
        case UNIX_DIAG_PEER:
            if (n >= 4) {
                uint32_t v;
                std::memcpy(&v, data, 4);
                row->peer_inode = v;
            }
            break;
        case UNIX_DIAG_RQLEN:
            if (n >= sizeof(unix_diag_rqlen)) {
                unix_diag_rqlen q;
                std::memcpy(&q, data, sizeof q);
                row->has_queues = true;
                row->recv_queue = q.udiag_rqueue;
                row->send_queue = q.udiag_wqueue;
            }
            break;
        case UNIX_DIAG_UID:
            if (n >= 4) {
                std::memcpy(&row->uid, data, 4);
                row->has_uid = true;
            }
            break;
        default:
            break;
        }
        // Attributes start on 4-byte bounds: an rta_len of 9 moves p by 12.
        p += RTA_ALIGN(a.rta_len);
    }
    return true;
}

// Sends the dump request of one table. False when the kernel does not take it.
bool send_request(int fd, socket_kind kind) noexcept {
    // The body must follow the 16-byte header directly, as the kernel reads it there; the union
    // gives both request kinds the same place.
    struct {
        nlmsghdr h;
        union {
            inet_diag_req_v2 inet;
            unix_diag_req unx;
        } r;
    } req;
    // Fields not set below must reach the kernel as zero, so that no extension is asked for and no
    // port narrows the dump.
    std::memset(&req, 0, sizeof req);
    const kind_info& k = k_kinds[kind];
    size_t body;
    if (kind == kind_unix) {
        req.r.unx.sdiag_family = AF_UNIX;
        // One bit per state, all set, so no Unix socket is filtered out.
        req.r.unx.udiag_states = ~0u;
        req.r.unx.udiag_show =
            UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN | UDIAG_SHOW_UID;
        body = sizeof req.r.unx;
    } else {
        req.r.inet.sdiag_family = k.family;
        req.r.inet.sdiag_protocol = k.protocol;
        req.r.inet.idiag_states = k_all_states;
        body = sizeof req.r.inet;
    }
    // The length covers the body in use, not the whole union: the 56 bytes of inet_diag_req_v2
    // give 72 with the header.
    req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body));
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = static_cast<uint32_t>(kind) + 1;
    return io::netlink_send(fd, &req, req.h.nlmsg_len);
}

// Reads the dump of one table; false (rows of the kind dropped again) when
// the kernel refuses it or the conversation breaks.
bool dump_kind(int fd, socket_kind kind, socket_table& table) noexcept {
    // Restoring this count drops the rows of a dump that breaks halfway; otherwise the /proc/net
    // reading would list those sockets twice. Names already added stay in table.names with no row
    // pointing to them.
    uint32_t kept = table.rows.count;
    if (!send_request(fd, kind)) return false;
    for (;;) {
        // A dump spans several receives. parse_diag_answer returns 1 to ask for the next one, 0 at
        // the end and a negative errno on failure; a receive of 0 or less counts as failure too.
        ssize_t n = io::netlink_receive(fd, s_answer, sizeof s_answer);
        int rc = n > 0 ? parse_diag_answer(s_answer, static_cast<size_t>(n), kind, table)
                       : -EBADMSG;
        if (rc == 0) return true;
        if (rc < 0) {
            table.rows.count = kept;
            return false;
        }
    }
}

// ---- /proc/net ------------------------------------------------------------------

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly digits hex digits at p, advanced past them.
bool hex_fixed(const char*& p, int digits, uint64_t& out) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        // A NUL is no hex digit, so a short line fails here before anything past its end is read.
        // p moves only on success.
        int d = hex_digit(p[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    p += digits;
    out = v;
    return true;
}

// Hex digits up to the first character that is none; at least one.
bool hex_run(const char*& p, uint64_t& out) noexcept {
    uint64_t v = 0;
    int n = 0;
    while (hex_digit(*p) >= 0 && n < 16) v = v << 4 | static_cast<uint64_t>(hex_digit(*p++)), ++n;
    // Sixteen digits fill 64 bits; a seventeenth makes the call fail rather than push the high
    // digits out.
    if (n == 0 || hex_digit(*p) >= 0) return false;
    out = v;
    return true;
}

// Decimal digits at p, at least one; p is left at the first character not taken.
bool dec_run(const char*& p, uint64_t& out) noexcept {
    uint64_t v = 0;
    int n = 0;
    while (*p >= '0' && *p <= '9' && n < 20) v = v * 10 + static_cast<uint64_t>(*p++ - '0'), ++n;
    if (n == 0) return false;
    out = v;
    return true;
}

void skip_blanks(const char*& p) noexcept {
    while (*p == ' ' || *p == '\t') ++p;
}

// "0100007F:1F90": the address in 32-bit words as the kernel holds them
// (host order), then the port.
bool address_port(const char*& p, int words, uint8_t* addr, uint16_t& port) noexcept {
    // Copying the word back as a host integer restores the kernel's bytes: on a little-endian
    // machine "0100007F" becomes 7F 00 00 01, which is 127.0.0.1. IPv6 has four such words in a
    // row.
    for (int w = 0; w < words; ++w) {
        uint64_t v;
        if (!hex_fixed(p, 8, v)) return false;
        uint32_t word = static_cast<uint32_t>(v);
        std::memcpy(addr + 4 * w, &word, 4);
    }
    uint64_t v;
    if (*p++ != ':' || !hex_fixed(p, 4, v)) return false;
    // The file prints the port in host order already, so no ntohs here: "1F90" is 8080.
    port = static_cast<uint16_t>(v);
    return true;
}

// False only when the file does not open. Lines that do not parse are skipped, among them the
// heading, which has no number where the parsers expect one.
bool read_proc_kind(socket_kind kind, socket_table& table) noexcept {
    io::LineReader lines(k_kinds[kind].proc_file);
    if (!lines.ok()) return false;
    char line[512];
    while (lines.next(line, sizeof line)) {
        // Parsed into a local row first, so a line that fails halfway leaves nothing in the table.
        socket_row row{};
        bool ok = kind == kind_unix ? parse_proc_unix_line(line, table, row)
                                    : parse_proc_inet_line(line, kind, row);
        if (!ok) continue;
        socket_row* slot = table.rows.push();
        if (slot) *slot = row;
    }
    return true;
}

// Gives a negative value on failure, which read_socket_table takes as a reason to use /proc/net.
int open_diag_socket() noexcept {
    return io::sys().socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// ---- writing ---------------------------------------------------------------------

bool all_zero(const uint8_t* a, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (a[i]) return false;
    return true;
}

void write_address(strbuf* b, int family, const uint8_t* addr) noexcept {
    char text[INET6_ADDRSTRLEN];
    // The text of inet_ntop holds only hex digits, dots and colons, so it is quoted below without
    // escaping.
    if (!inet_ntop(family, addr, text, sizeof text)) {
        json_null(b);
        return;
    }
    strbuf_append_literal(b, "\"");
    strbuf_append(b, text);
    strbuf_append_literal(b, "\"");
}

// A path up to its end; an abstract name (first byte NUL) as ss writes it,
// "@" and the name, with any NUL inside shown as "@" too.
void write_unix_name(strbuf* b, const socket_row& row, const socket_table& table) noexcept {
    char name[sizeof(sockaddr_un::sun_path) + 2];
    size_t n = row.name_len < sizeof name - 1 ? row.name_len : sizeof name - 1;
    // Works on a copy because the name needs a terminator and its NULs may be replaced, while the
    // table's bytes must stay as they are. Longer names are cut to the buffer.
    std::memcpy(name, table.names.at(row.name_off), n);
    name[n] = '\0';
    // A path ends at its first NUL (a program may bind with the whole size
    // of the address); only an abstract name has NULs that belong to it.
    if (n > 0 && name[0] == '\0')
        for (size_t i = 0; i < n; ++i)
            if (name[i] == '\0') name[i] = '@';
    json_text_or_null(b, name);
}

}  // namespace

// Takes one received buffer, which may hold many messages, and adds a row for each socket. Returns
// 0 when the dump is complete, 1 when more is to come and a negative errno when it failed. Rows
// added before a failure stay; dump_kind removes them.
int parse_diag_answer(const uint8_t* data, size_t len, socket_kind kind,
                      socket_table& table) noexcept {
    const uint8_t* p = data;
    const uint8_t* end = data + len;
    while (end - p >= static_cast<long>(sizeof(nlmsghdr))) {
        nlmsghdr h;
        std::memcpy(&h, p, sizeof h);
        // A length below the header's size could keep p from advancing, and one beyond the buffer
        // would let the parsers read past it.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<size_t>(end - p)) return -EBADMSG;
        const uint8_t* body = p + NLMSG_HDRLEN;
        size_t body_len = h.nlmsg_len > NLMSG_HDRLEN ? h.nlmsg_len - NLMSG_HDRLEN : 0;
        if (h.nlmsg_type == NLMSG_DONE) return 0;
        if (h.nlmsg_type == NLMSG_ERROR) {
            if (body_len < sizeof(int)) return -EBADMSG;
            int err;
            std::memcpy(&err, body, sizeof err);
            // A kernel error such as -ENOENT is passed on. An err of 0 is an acknowledgement,
            // which the request did not ask for, so it counts as a broken conversation.
            return err < 0 ? err : -EBADMSG;
        }
        // Messages of other types are stepped over.
        if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            bool ok = kind == kind_unix ? parse_unix(body, body_len, table)
                                        : parse_inet(body, body_len, kind, table);
            if (!ok) return -EBADMSG;
        }
        p += NLMSG_ALIGN(h.nlmsg_len);
    }
    // Fewer than 4 bytes left, or p beyond end after rounding up, is just padding. With 4 to 15
    // bytes left a header was cut off, which is an error.
    return p == end || end - p < 4 ? 1 : -EBADMSG;
}

// Walks the columns in order, since each starts where the last one ended; unneeded ones are still
// parsed to get past them. On false the row may be half filled and must be dropped.
bool parse_proc_inet_line(const char* line, socket_kind kind, socket_row& row) noexcept {
    //   sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const char* p = line;
    skip_blanks(p);
    uint64_t v;
    // The heading fails here, as "sl" does not start with a digit.
    if (!dec_run(p, v) || *p++ != ':') return false;
    const kind_info& k = k_kinds[kind];
    int words = k.family == AF_INET6 ? 4 : 1;
    row = socket_row{};
    row.family = k.family;
    row.protocol = k.protocol;
    row.type = k.type;
    skip_blanks(p);
    if (!address_port(p, words, row.local, row.local_port)) return false;
    skip_blanks(p);
    if (!address_port(p, words, row.remote, row.remote_port)) return false;
    skip_blanks(p);
    uint64_t state, tx, rx;
    if (!hex_fixed(p, 2, state)) return false;
    skip_blanks(p);
    // The file puts the send queue before the receive queue, in hex: "00000000:00000010" means 16
    // bytes wait to be read.
    if (!hex_run(p, tx) || *p++ != ':' || !hex_run(p, rx)) return false;
    row.state = static_cast<uint8_t>(state);
    row.has_queues = true;
    row.send_queue = static_cast<uint32_t>(tx);
    row.recv_queue = static_cast<uint32_t>(rx);
    // tr:tm->when and retrnsmt, then uid, timeout and inode.
    skip_blanks(p);
    if (!hex_run(p, v) || *p++ != ':' || !hex_run(p, v)) return false;
    skip_blanks(p);
    if (!hex_run(p, v)) return false;
    skip_blanks(p);
    uint64_t uid, inode;
    // From here on the columns are decimal, unlike those before: a uid of "1000" is 1000, not
    // 0x1000.
    if (!dec_run(p, uid)) return false;
    skip_blanks(p);
    if (!dec_run(p, v)) return false;
    skip_blanks(p);
    if (!dec_run(p, inode)) return false;
    row.has_uid = true;
    row.uid = static_cast<uint32_t>(uid);
    row.inode = inode;
    return true;
}

// Walks the columns like parse_proc_inet_line. The name is added to the table last, so a rejected
// line leaves no text behind.
bool parse_proc_unix_line(const char* line, socket_table& table, socket_row& row) noexcept {
    // Num: RefCount Protocol Flags Type St Inode Path
    const char* p = line;
    uint64_t v, flags, type, st, inode;
    skip_blanks(p);
    if (!hex_run(p, v) || *p++ != ':') return false;
    skip_blanks(p);
    if (!hex_run(p, v)) return false;
    skip_blanks(p);
    if (!hex_run(p, v)) return false;
    skip_blanks(p);
    if (!hex_run(p, flags)) return false;
    skip_blanks(p);
    if (!hex_run(p, type)) return false;
    skip_blanks(p);
    if (!hex_run(p, st)) return false;
    skip_blanks(p);
    if (!dec_run(p, inode)) return false;
    // The file has no queues, owner or peer, so those fields stay unset and are written as null.
    row = socket_row{};
    row.family = AF_UNIX;
    row.type = static_cast<uint8_t>(type);
    constexpr uint64_t k_accepting = 0x10000;  // __SO_ACCEPTCON
    // SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING as ss
    // names them: UNCONN, SYN-SENT, ESTAB, CLOSING.
    const uint8_t k_socket_states[] = {7, 7, 2, 1, 11};
    // The listening flag wins over St. With flags 00010000 the state is 10, LISTEN; without it St
    // 03 gives 1, ESTAB. A St of 5 or more gives 0, UNKNOWN.
    row.state = (flags & k_accepting) ? 10 : st < 5 ? k_socket_states[st] : 0;
    row.inode = inode;
    // One space parts the inode from the path. Skipping just that one keeps blanks that belong to
    // the name; a socket without a name has no text here.
    if (*p == ' ') {
        ++p;
        size_t n = std::strcspn(p, "\n");
        if (n > 0) {
            // The file shows an abstract name's leading NUL as "@".
            char name[sizeof(sockaddr_un::sun_path) + 1];
            if (n > sizeof name - 1) n = sizeof name - 1;
            std::memcpy(name, p, n);
            // Gives the name the form netlink delivers, so write_unix_name treats both alike and
            // turns the NUL into "@" again.
            if (name[0] == '@') name[0] = '\0';
            uint32_t off = table.names.add(name, n);
            if (off != UINT32_MAX) {
                row.has_name = true;
                row.name_off = off;
                row.name_len = static_cast<uint32_t>(n);
            }
        }
    }
    return true;
}

// Replaces the content of the table. True when at least one of the five tables could be read, even
// if others are missing; the error is set only when all failed.
bool read_socket_table(socket_table& table) noexcept {
    table.clear();
    // Stays false for a table netlink did not deliver, also when no socket could be opened at all;
    // the second loop then reads its file.
    bool netlink[kind_count] = {};
    int fd = open_diag_socket();
    for (int k = 0; k < kind_count && fd >= 0; ++k) {
        netlink[k] = dump_kind(fd, static_cast<socket_kind>(k), table);
        if (netlink[k]) continue;
        // What a broken dump left unread would be taken for the next
        // table's answer: the next table is asked on a socket of its own.
        io::sys().close(fd);
        fd = open_diag_socket();
    }
    if (fd >= 0) io::sys().close(fd);
    // Tables netlink refused come from /proc/net, after the others: the
    // order within a table is the kernel's either way.
    bool any = false;
    for (int k = 0; k < kind_count; ++k) {
        if (netlink[k])
            any = true;
        else if (read_proc_kind(static_cast<socket_kind>(k), table))
            any = true;
    }
    if (!any) telvar_set_error("Failed to read the socket table: netlink and /proc/net refused");
    return any;
}

const char* socket_state_word(uint8_t state) noexcept {
    // The bound covers state numbers beyond the list, since the state comes straight from the
    // kernel's answer or the file.
    return state < sizeof k_state_words / sizeof k_state_words[0] ? k_state_words[state]
                                                                   : "UNKNOWN";
}

const char* socket_netid(const socket_row& row) noexcept {
    if (row.family != AF_UNIX) return row.protocol == IPPROTO_TCP ? "tcp" : "udp";
    switch (row.type) {
    case SOCK_STREAM:
        return "u_str";
    case SOCK_DGRAM:
        return "u_dgr";
    case SOCK_SEQPACKET:
        return "u_seq";
    default:
        return "unix";
    }
}

// Writes the members without the enclosing braces, so the caller opens and closes the object and
// may add members of its own. Every key is written for every socket, with null where a value does
// not apply or is unknown.
void write_socket_fields(strbuf* b, const socket_row& row, const socket_table& table) noexcept {
    bool unx = row.family == AF_UNIX;
    strbuf_append_literal(b, "\"family\":");
    strbuf_append(b, unx ? "\"unix\"" : row.family == AF_INET6 ? "\"inet6\"" : "\"inet\"");
    strbuf_append_literal(b, ",\"type\":");
    strbuf_append(b, row.type == SOCK_STREAM      ? "\"stream\""
                     : row.type == SOCK_DGRAM     ? "\"dgram\""
                     : row.type == SOCK_SEQPACKET ? "\"seqpacket\""
                                                  : "null");
    strbuf_append_literal(b, ",\"protocol\":");
    strbuf_append(b, unx ? "null" : row.protocol == IPPROTO_TCP ? "\"tcp\"" : "\"udp\"");
    strbuf_append_literal(b, ",\"state\":\"");
    strbuf_append(b, socket_state_word(row.state));
    strbuf_append_literal(b, "\",\"local_address\":");
    if (unx) {
        if (row.has_name)
            write_unix_name(b, row, table);
        else
            json_null(b);
        strbuf_append_literal(b, ",\"local_port\":null,\"remote_address\":null,\"remote_port\":null");
    } else {
        // For IPv4 only the first 4 bytes count as the address when looking for a peer.
        int alen = row.family == AF_INET6 ? 16 : 4;
        write_address(b, row.family, row.local);
        strbuf_append_literal(b, ",\"local_port\":");
        strbuf_append_u64(b, row.local_port);
        // A socket with no peer has the wildcard address and port 0 there.
        bool peer = row.remote_port != 0 || !all_zero(row.remote, alen);
        strbuf_append_literal(b, ",\"remote_address\":");
        if (peer)
            write_address(b, row.family, row.remote);
        else
            json_null(b);
        strbuf_append_literal(b, ",\"remote_port\":");
        json_u64_or_null(b, peer, row.remote_port);
    }
    strbuf_append_literal(b, ",\"interface\":");
    char ifname[IF_NAMESIZE];
    // Index 0 means the socket is bound to no interface; rows from /proc/net have 0 as well.
    // if_indextoname gives null when the interface has gone since.
    json_text_or_null(b, row.ifindex ? if_indextoname(row.ifindex, ifname) : nullptr);
    strbuf_append_literal(b, ",\"recv_queue\":");
    // The flag tells an empty queue, written as 0, from an unknown one, written as null.
    json_u64_or_null(b, row.has_queues, row.recv_queue);
    strbuf_append_literal(b, ",\"send_queue\":");
    json_u64_or_null(b, row.has_queues, row.send_queue);
    strbuf_append_literal(b, ",\"uid\":");
    json_u64_or_null(b, row.has_uid, row.uid);
    strbuf_append_literal(b, ",\"inode\":");
    strbuf_append_u64(b, row.inode);
    strbuf_append_literal(b, ",\"peer_inode\":");
    json_u64_or_null(b, unx && row.peer_inode != 0, row.peer_inode);
}

}  // namespace tv
