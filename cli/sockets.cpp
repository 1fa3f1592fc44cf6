#include "sockets.h"

#include <algorithm>
#include <vector>

#include "output.h"

namespace telvar_cli {
namespace {

using json = nlohmann::ordered_json;

bool held_by(const json& row, long long pid) {
    if (!row.contains("processes") || !row["processes"].is_array()) return false;
    for (const json& p : row["processes"])
        if (p.is_object() && p.value("pid", -1LL) == pid) return true;
    return false;
}

std::string text_of(const json& v, const char* fallback) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return fallback;
}

struct ss_row {
    std::string netid, state, recv_q, send_q, local, local_port, peer, peer_port, process;
    bool unix_socket;
};

std::string netid_of(const json& r) {
    if (r.value("family", "") == "unix") {
        const std::string type = r.value("type", "");
        return type == "stream" ? "u_str" : type == "dgram" ? "u_dgr" : type == "seqpacket" ? "u_seq" : "unix";
    }
    return text_of(r["protocol"], "?");
}

// ss writes an IPv6 address in brackets, and a missing one as the wildcard.
std::string address_of(const json& r, const char* key) {
    const bool v6 = r.value("family", "") == "inet6";
    if (!r[key].is_string()) return v6 ? "[::]" : "0.0.0.0";
    std::string a = r[key].get<std::string>();
    if (r.contains("interface") && r["interface"].is_string()) a += "%" + r["interface"].get<std::string>();
    return v6 ? "[" + a + "]" : a;
}

std::string users_of(const json& r) {
    if (!r.contains("processes") || !r["processes"].is_array() || r["processes"].empty()) return "";
    std::string out = "users:(";
    bool first = true;
    for (const json& p : r["processes"]) {
        if (!first) out += ",";
        first = false;
        out += "((\"" + text_of(p["name"], "?") + "\",pid=" + text_of(p["pid"], "?") +
               ",fd=" + text_of(p["fd"], "?") + "))";
    }
    return out + ")";
}

ss_row row_of(const json& r) {
    ss_row s;
    s.netid = netid_of(r);
    s.state = text_of(r["state"], "UNKNOWN");
    s.recv_q = text_of(r["recv_queue"], "-");
    s.send_q = text_of(r["send_queue"], "-");
    s.unix_socket = r.value("family", "") == "unix";
    if (s.unix_socket) {
        s.local = text_of(r["local_address"], "*");
        s.local_port = text_of(r["inode"], "0");
        s.peer = "*";
        s.peer_port = text_of(r["peer_inode"], "0");
    } else {
        s.local = address_of(r, "local_address");
        const long long port = r.value("local_port", 0LL);
        s.local_port = port ? std::to_string(port) : "*";
        s.peer = address_of(r, "remote_address");
        s.peer_port = r["remote_port"].is_number() ? r["remote_port"].dump() : "*";
    }
    s.process = users_of(r);
    return s;
}

std::string pad_left(const std::string& s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; }
std::string pad_right(const std::string& s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); }

}  // namespace

std::string filter_connections(const char* text, bool listening, long long pid) {
    json doc = parse_json(text);
    if (!doc.is_array() || (!listening && pid <= 0)) return doc.dump();
    json kept = json::array();
    for (const json& row : doc) {
        const std::string state = row.is_object() ? row.value("state", "") : "";
        if (listening && state != "LISTEN" && state != "UNCONN") continue;
        if (pid > 0 && !held_by(row, pid)) continue;
        kept.push_back(row);
    }
    return kept.dump();
}

std::string render_connections(const json& rows) {
    std::vector<ss_row> table;
    if (rows.is_array())
        for (const json& r : rows)
            if (r.is_object()) table.push_back(row_of(r));
    size_t w[8] = {5, 5, 6, 6, 13, 4, 12, 4};  // the titles' own widths
    for (const ss_row& s : table) {
        const std::string* cells[8] = {&s.netid, &s.state, &s.recv_q, &s.send_q,
                                       &s.local, &s.local_port, &s.peer, &s.peer_port};
        for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], cells[i]->size());
    }
    std::string out = pad_right("Netid", w[0]) + " " + pad_right("State", w[1]) + " " +
                      pad_left("Recv-Q", w[2]) + " " + pad_left("Send-Q", w[3]) + " " +
                      pad_left("Local Address", w[4]) + ":" + pad_right("Port", w[5]) + " " +
                      pad_left("Peer Address", w[6]) + ":" + pad_right("Port", w[7]) + " Process\n";
    for (const ss_row& s : table) {
        const char* sep = s.unix_socket ? " " : ":";
        std::string line = pad_right(s.netid, w[0]) + " " + pad_right(s.state, w[1]) + " " +
                           pad_left(s.recv_q, w[2]) + " " + pad_left(s.send_q, w[3]) + " " +
                           pad_left(s.local, w[4]) + sep + pad_right(s.local_port, w[5]) + " " +
                           pad_left(s.peer, w[6]) + sep + pad_right(s.peer_port, w[7]) + " " +
                           s.process;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace telvar_cli
