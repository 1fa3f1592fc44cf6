/*
 * Filters a JSON list of sockets and draws it as a table in the style of ss. filter_connections
 * parses the whole text into a tree and gives JSON back, which render_connections can take in
 * turn. The renderer builds no tree: socket_reader follows the parser's events, gathers one socket
 * at a time in a raw_socket that it reuses, and turns it into an ss_row when the object ends. Only
 * when all rows are there are they sorted, measured and padded, since the column widths depend on
 * every row.
 */
#include "sockets.h"

#include <algorithm>
#include <vector>

#include "output.h"

namespace telvar_cli {
namespace {

using json = nlohmann::ordered_json;

// A socket whose process list is missing or null is held by nobody here, so a PID filter drops it.
// An owner without a "pid" key counts as -1, which the caller's positive PIDs never match.
bool held_by(const json& row, long long pid) {
    if (!row.contains("processes") || !row["processes"].is_array()) return false;
    for (const json& p : row["processes"])
        if (p.is_object() && p.value("pid", -1LL) == pid) return true;
    return false;
}

// The keys of a socket the table shows.
enum field { f_family, f_type, f_protocol, f_state, f_local, f_local_port, f_remote,
             f_remote_port, f_interface, f_recv_q, f_send_q, f_inode, f_peer_inode, f_count };
// In the order of enum field: field_of returns an index into this array as the field's number, so
// a new key needs the same place in both.
const char* const k_field_keys[f_count] = {
    "family", "type", "protocol", "state", "local_address", "local_port", "remote_address",
    "remote_port", "interface", "recv_queue", "send_queue", "inode", "peer_inode"};

int field_of(const std::string& key) {
    for (int i = 0; i < f_count; ++i)
        if (key == k_field_keys[i]) return i;
    // Keys the table does not show, "processes" among them, give -1, and the reader then ignores
    // their plain values.
    return -1;
}

// One socket of the document as its values are read: text, or absent for
// null. The slots keep their storage from one socket to the next.
struct raw_socket {
    // Meaningful only where known is true: clear() resets the flags but leaves the text of the
    // socket before. Read through get() or text(), or test known first.
    std::string values[f_count];
    bool known[f_count] = {};
    std::string users;  // the Process column, built as the owners are read
    bool first_owner = true;

    const std::string* get(field f) const { return known[f] ? &values[f] : nullptr; }
    std::string text(field f, const char* fallback) const {
        return known[f] ? values[f] : std::string(fallback);
    }
    void clear() {
        for (bool& k : known) k = false;
        users.clear();
        first_owner = true;
    }
};

struct ss_row {
    std::string netid, state, recv_q, send_q, local, local_port, peer, peer_port, process;
    bool unix_socket;
};

// ss writes an IPv6 address in brackets, and a missing one as the wildcard.
std::string address_of(const raw_socket& r, field f) {
    const bool v6 = r.known[f_family] && r.values[f_family] == "inet6";
    const std::string* a = r.get(f);
    if (!a) return v6 ? "[::]" : "0.0.0.0";
    // The interface goes inside the brackets: "fe80::1" on "eth0" becomes "[fe80::1%eth0]". A
    // missing address has already returned as a bare wildcard.
    std::string t = *a;
    if (const std::string* dev = r.get(f_interface)) t += "%" + *dev;
    return v6 ? "[" + t + "]" : t;
}

ss_row row_of(const raw_socket& r) {
    ss_row s;
    const std::string family = r.text(f_family, "");
    const std::string type = r.text(f_type, "");
    s.unix_socket = family == "unix";
    s.netid = !s.unix_socket         ? r.text(f_protocol, "?")
              : type == "stream"     ? "u_str"
              : type == "dgram"      ? "u_dgr"
              : type == "seqpacket"  ? "u_seq"
                                     : "unix";
    s.state = r.text(f_state, "UNKNOWN");
    s.recv_q = r.text(f_recv_q, "-");
    s.send_q = r.text(f_send_q, "-");
    // UNIX sockets have no ports, so the inodes of the two ends stand in the port columns, with 0
    // for an unknown one.
    if (s.unix_socket) {
        s.local = r.text(f_local, "*");
        s.local_port = r.text(f_inode, "0");
        s.peer = "*";
        s.peer_port = r.text(f_peer_inode, "0");
    } else {
        s.local = address_of(r, f_local);
        // A local port that is 0 and one that is missing both show as "*".
        const std::string port = r.text(f_local_port, "0");
        s.local_port = port == "0" ? "*" : port;
        s.peer = address_of(r, f_remote);
        s.peer_port = r.text(f_remote_port, "*");
    }
    if (!r.users.empty()) s.process = "users:(" + r.users + ")";
    return s;
}

// Reads the document event by event: depth 1 the list, 2 a socket, 3 its
// processes, 4 one owner.
class socket_reader : public nlohmann::json_sax<json> {
public:
    std::vector<ss_row> rows;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return text(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return text(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return text(std::to_string(v)); }
    // The parser also passes the number as it was written, and that text is kept rather than a
    // reformatted value.
    bool number_float(number_float_t, const string_t& s) override { return text(s); }
    bool string(string_t& v) override { return text(v); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // Arrays and objects both count. The depth goes up before the tests here and down after
        // those in end_object, so both see the depth of the same container.
        ++depth_;
        if (depth_ == 2) socket_.clear();
        // Reset for each owner, so a key that is absent shows "?" and not the value of the owner
        // before.
        if (depth_ == 4) owner_name_ = owner_pid_ = owner_fd_ = "?";
        return true;
    }
    bool end_object() override {
        if (depth_ == 2) rows.push_back(row_of(socket_));
        if (depth_ == 4) {
            if (!socket_.first_owner) socket_.users += ",";
            socket_.first_owner = false;
            // Two owners give ("web",pid=812,fd=6),("web",pid=813,fd=6); row_of puts users:( )
            // around the whole.
            socket_.users += "(\"" + owner_name_ + "\",pid=" + owner_pid_ + ",fd=" + owner_fd_ + ")";
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 2) {
            field_ = field_of(k);
        } else if (depth_ == 4) {
            // An unknown key clears the slot, so its value is not written into the one chosen by
            // the key before.
            owner_slot_ = k == "name" ? &owner_name_ : k == "pid" ? &owner_pid_
                          : k == "fd" ? &owner_fd_ : nullptr;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // render_connections does not look at the result of sax_parse, so the exception is what
        // keeps a half-read document from being printed as a complete table.
        throw failure(std::string("the library's text is not JSON: ") + e.what());
    }

private:
    bool text(const std::string& v) { return scalar(&v); }
    // A value of the socket or of one of its owners; null when v is.
    bool scalar(const std::string* v) {
        // Values at other depths, such as bare items in the outer list, are dropped without an
        // error.
        if (depth_ == 2 && field_ >= 0) {
            socket_.known[field_] = v != nullptr;
            if (v) socket_.values[field_] = *v;
        } else if (depth_ == 4 && owner_slot_) {
            *owner_slot_ = v ? *v : "?";
        }
        return true;
    }

    int depth_ = 0;
    int field_ = -1;
    std::string* owner_slot_ = nullptr;
    raw_socket socket_;
    std::string owner_name_, owner_pid_, owner_fd_;
};

// The comparison comes before the subtraction because sizes are unsigned: a text wider than w
// would otherwise ask for a huge run of blanks. Such a text is returned whole.
std::string pad_left(const std::string& s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; }
std::string pad_right(const std::string& s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); }

}  // namespace

std::string filter_connections(const char* text, bool listening, long long pid) {
    // With no filter the text goes back as it came, without being parsed.
    if (!listening && pid <= 0) return text;
    json doc = parse_json(text);
    // An answer that is not a list, such as null, is passed on; the renderer then prints only the
    // titles.
    if (!doc.is_array()) return doc.dump();
    json kept = json::array();
    for (const json& row : doc) {
        const std::string state = row.is_object() ? row.value("state", "") : "";
        // UDP has no listening state, and ss shows its unconnected sockets as UNCONN, so these
        // count as listening. When a PID is given too, a row must pass both tests.
        if (listening && state != "LISTEN" && state != "UNCONN") continue;
        if (pid > 0 && !held_by(row, pid)) continue;
        kept.push_back(row);
    }
    return kept.dump();
}

std::string render_connections(const char* text) {
    socket_reader reader;
    // No text at all is read as an empty list, which leaves only the title line.
    nlohmann::ordered_json::sax_parse(text != nullptr ? text : "[]", &reader);
    std::vector<ss_row>& table = reader.rows;
    // ss lists UNIX sockets first, then UDP, then TCP.
    auto rank = [](const ss_row& r) { return r.unix_socket ? 0 : r.netid == "udp" ? 1 : 2; };
    // The sort must be stable so that sockets of one kind keep the document's order. Any protocol
    // other than "udp", "?" included, ranks with TCP.
    std::stable_sort(table.begin(), table.end(),
                     [&](const ss_row& a, const ss_row& b) { return rank(a) < rank(b); });
    size_t w[8] = {5, 5, 6, 6, 13, 4, 12, 4};  // the titles' own widths
    for (const ss_row& s : table) {
        const std::string* cells[8] = {&s.netid, &s.state, &s.recv_q, &s.send_q,
                                       &s.local, &s.local_port, &s.peer, &s.peer_port};
        for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], cells[i]->size());
    }
    std::string out = pad_right("Netid", w[0]) + " " + pad_right("State", w[1]) + " " +
                      pad_right("Recv-Q", w[2]) + " " + pad_right("Send-Q", w[3]) + " " +
                      pad_left("Local Address", w[4]) + ":" + pad_right("Port", w[5]) + " " +
                      pad_left("Peer Address", w[6]) + ":Port Process\n";
    for (const ss_row& s : table) {
        // Both separators are one character wide, so UNIX and network rows stay in line.
        const char* sep = s.unix_socket ? " " : ":";
        std::string line = pad_right(s.netid, w[0]) + " " + pad_right(s.state, w[1]) + " " +
                           pad_right(s.recv_q, w[2]) + " " + pad_right(s.send_q, w[3]) + " " +
                           pad_left(s.local, w[4]) + sep + pad_right(s.local_port, w[5]) + " " +
                           pad_left(s.peer, w[6]) + sep + pad_right(s.peer_port, w[7]) + " " +
                           s.process;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace telvar_cli
