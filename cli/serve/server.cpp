#include "server.h"

#include <microhttpd.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "../signals.h"
#include "assets.h"
#include "cgroup_filter.h"
#include "compress.h"
#include "guard.h"
#include "history_store.h"
#include "process_families.h"
#include "request.h"
#include "routes.h"
#include "telvar.h"
#include "viewer.h"

namespace telvar_serve {
namespace {

// Limits a hostile client meets.
constexpr size_t k_max_header_bytes = 64 * 1024;
constexpr size_t k_max_body_bytes = 1024 * 1024;
constexpr size_t k_max_discarded_bytes = 16 * 1024 * 1024;
// A connection's memory holds its request and the daemon's parsed lists of
// it (some fifty bytes an entry). The largest need is the arguments of the
// longest request line the gate lets through (8 KiB, so some 4,000 of
// "a&"): they fit here beside a whole 64 KiB header block, and such a
// request gets its 400 instead of being dropped. Answers are handed over
// as responses from our own buffers and bodies are small, so nothing else
// grows in it. Half of it is the read buffer, zeroed (so resident) once the
// answer starts: every request pays for those pages, so it is no larger
// than those requests need.
constexpr size_t k_connection_memory = 320 * 1024;
constexpr unsigned k_max_connections = 256;
// The gate holds the limit above; the daemon's own is a backstop a little
// higher, as it counts a closed connection out only after the gate has.
constexpr unsigned k_connection_slack = 16;
constexpr unsigned k_threads = 4;
constexpr unsigned k_idle_timeout_sec = 10;
// A body trickled in keeps the idle timeout away: it has this long from the
// request line on.
constexpr auto k_max_request_time = std::chrono::seconds(15);

constexpr const char* k_json = "application/json";
constexpr const char* k_text = "text/plain; charset=utf-8";
// A marker inside the page, replaced by page_meta() each time the page is sent.
constexpr const char* k_page_meta = "<!--telvar-meta-->";
// The page's own files only: no other origin, no inline script or style.
constexpr const char* k_csp =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string error_json(const std::string& message) {
    // A message may quote what the client sent, which need not be UTF-8.
    return nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
}

// An absent header and an empty one look the same to callers: both give an empty string.
std::string header(MHD_Connection* c, const char* name) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// The size covers the request line as well as the headers, which has_unaccounted_bytes() takes
// into account.
size_t header_bytes(MHD_Connection* c) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    return info ? info->header_size : 0;
}

// A NUL inside a header or a query value ends the C string early: the
// lengths the parser counted tell.
MHD_Result check_nul(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                     const char* value, size_t value_size) {
    // For the five bytes "ab", NUL, "cd" the parser counted 5 while strlen stops at 2. The value
    // may be null, as for a query parameter without an equals sign, and is then not measured.
    if (std::strlen(key) != key_size || (value != nullptr && std::strlen(value) != value_size)) {
        *static_cast<bool*>(cls) = true;
        // Ends the iteration, as one hit is enough.
        return MHD_NO;
    }
    return MHD_YES;
}

bool has_nul(MHD_Connection* c) {
    bool found = false;
    MHD_get_connection_values_n(
        c, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND), check_nul, &found);
    return found;
}

MHD_Result add_header_line(void* cls, MHD_ValueKind, const char*, size_t key_size, const char*,
                           size_t value_size) {
    *static_cast<size_t*>(cls) += key_size + 2 + value_size + 2;  // "Name: value\r\n"
    return MHD_YES;
}

// The parser hands over C strings, so a raw NUL in the request line or a
// header silently shortens what we see. The header block as received must
// be no longer than its parts written out plainly; padding whitespace is
// refused with it (no client we serve sends any).
bool has_unaccounted_bytes(MHD_Connection* c, const char* method, const char* version,
                           const std::string& raw_target) {
    // The request line with its two spaces and line end, plus the blank line that closes the
    // headers. "GET /cpu HTTP/1.1" gives 3 + 1 + 4 + 1 + 8 + 2 + 2 = 21, and a header "Host: a"
    // adds 4 + 2 + 1 + 2 = 9, so more than 30 bytes received means something was not accounted
    // for.
    size_t plain = std::strlen(method) + 1 + raw_target.size() + 1 +
                   (version ? std::strlen(version) : 0) + 2 + 2;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, add_header_line, &plain);
    return header_bytes(c) > plain;
}

void add_common_headers(MHD_Response* r) {
    // Every request comes through the gate, which times its headers: a
    // connection kept alive would let the next one trickle in untimed, and
    // would hold its whole memory while idle (the daemon clears all of it
    // between two requests, so every page of it is resident).
    MHD_add_response_header(r, "Connection", "close");
    MHD_add_response_header(r, "Content-Security-Policy", k_csp);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // An answer is compressed or not by what the request accepts.
    MHD_add_response_header(r, "Vary", "Accept-Encoding");
}

using extra_headers = std::vector<std::pair<const char*, std::string>>;

MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* r, const char* type,
                 const extra_headers& extra) {
    // A failed allocation arrives here as null; MHD_NO makes the daemon close the connection.
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    add_common_headers(r);
    for (const auto& [name, value] : extra) MHD_add_response_header(r, name, value.c_str());
    MHD_Result result = MHD_queue_response(c, status, r);
    // Gives up only this function's reference. A queued response is kept alive by the daemon until
    // it has been sent, and one that could not be queued is freed here.
    MHD_destroy_response(r);
    return result;
}

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                const extra_headers& extra = {}) {
    if (MHD_Response* z = compressed_response(c, body.data(), body.size())) {
        return queue(c, status, z, type, extra);
    }
    return queue(c, status,
                 MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                 MHD_RESPMEM_MUST_COPY),
                 type, extra);
}

// Runs when the daemon destroys the response, and releases the reference send_document() took.
void drop_document(void* cls) { delete static_cast<document*>(cls); }

// What a /metrics answer is sent from, held until its last byte is out.
struct metrics_body {
    document machine;
    std::string own;  // the server's own process, and the closing line
};

void drop_metrics(void* cls) { delete static_cast<metrics_body*>(cls); }

// A sampled document is sent from where it is kept, not copied: the
// response holds a reference until the last byte is out.
MHD_Result send_document(MHD_Connection* c, const document& doc, const char* type = k_json) {
    if (MHD_Response* z = compressed_response(c, doc->data(), doc->size())) {
        return queue(c, MHD_HTTP_OK, z, type, {});
    }
    auto* held = new document(doc);
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        doc->size(), const_cast<char*>(doc->data()), drop_document, held);
    if (r == nullptr) delete held;
    return queue(c, MHD_HTTP_OK, r, type, {});
}

MHD_Result fail(MHD_Connection* c, unsigned status, const std::string& message,
                const extra_headers& extra = {}) {
    return send(c, status, error_json(message), k_json, extra);
}

// A Content-Length of decimal digits only; saturates past any limit we have.
bool parse_length(const std::string& text, size_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        if (value < (size_t{1} << 40)) value = value * 10 + static_cast<size_t>(ch - '0');
    }
    return true;
}

// The status that tells a client why the library did not send a signal,
// from the kind of its message (telvar_last_error_code).
unsigned status_for_signal_error(int32_t code) {
    switch (code) {
        case TELVAR_ERROR_NO_PROCESS: return MHD_HTTP_NOT_FOUND;
        case TELVAR_ERROR_PERMISSION: return MHD_HTTP_FORBIDDEN;
        case TELVAR_ERROR_PROCESS_CHANGED: return MHD_HTTP_CONFLICT;
        case TELVAR_ERROR_INVALID_ARGUMENT: return MHD_HTTP_BAD_REQUEST;
        default: return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// The user owning the client's end of a loopback connection.
bool local_owner(MHD_Connection* c, uid_t& uid) {
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (peer == nullptr || peer->client_addr == nullptr || fd == nullptr) return false;
    sockaddr_storage client{}, server{};
    std::memcpy(&client, peer->client_addr,
                peer->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                         : sizeof(sockaddr_in));
    socklen_t len = sizeof server;
    if (getsockname(fd->connect_fd, reinterpret_cast<sockaddr*>(&server), &len) != 0) {
        return false;
    }
    return is_loopback(client) && is_loopback(server) && socket_owner(client, server, uid);
}

}  // namespace

// What one request has shown so far, kept from its first line to its end.
struct http_server::request {
    std::string raw_target;
    target parsed;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    bool started = false;
    size_t received = 0;  // body bytes so far
    std::string body;
    // Who asks: the token's holder, a local user, or neither.
    bool holder = false;
    bool bearer = false;  // the token came in the Authorization header
    bool token_shown = false;
    MHD_Connection* connection = nullptr;
    bool has_rights() const { return holder || user().has_value(); }
    // A local user whose view is not the server's own.
    const user_rights* restricted() const {
        const std::optional<user_rights>& u = user();
        return !holder && u && !u->unrestricted() ? &*u : nullptr;
    }

private:
    // Without a token, the user owning the client's end of a loopback
    // connection: asked of the kernel only when a route needs to know (the
    // routes open to anyone never do).
    const std::optional<user_rights>& user() const {
        if (!looked_up_) {
            looked_up_ = true;
            uid_t uid = 0;
            if (!token_shown && local_owner(connection, uid)) user_.emplace(uid);
        }
        return user_;
    }
    mutable bool looked_up_ = false;
    mutable std::optional<user_rights> user_;
};

struct handlers {
    static void* on_uri(void* cls, const char* uri, MHD_Connection* c) {
        (void)cls;
        auto* rq = new http_server::request;
        rq->raw_target = uri ? uri : "";
        rq->connection = c;
        return rq;
    }

    static void on_completed(void*, MHD_Connection*, void** req_cls,
                             MHD_RequestTerminationCode) {
        // Also runs for requests that were refused or cut off, so the state is freed in this one
        // place. Deleting null does nothing.
        delete static_cast<http_server::request*>(*req_cls);
        *req_cls = nullptr;
    }

    // The gate counts a connection until the daemon closes it.
    static void on_connection(void* cls, MHD_Connection* c, void**,
                              MHD_ConnectionNotificationCode what) {
        if (what != MHD_CONNECTION_NOTIFY_CLOSED) return;
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (fd != nullptr) static_cast<http_server*>(cls)->gate_->closed(fd->connect_fd);
    }

    // Sorts the client into one of the three kinds; false when it shows a
    // token that is not the one.
    static bool identify(http_server& s, MHD_Connection* c, http_server::request& rq) {
        const std::string& expected = s.config_.access_token;
        const std::string auth = header(c, "Authorization");
        // Every token shown must be the one.
        bool shown = false;
        bool good = true;
        if (!auth.empty()) {
            shown = true;
            rq.bearer = auth.rfind("Bearer ", 0) == 0 && same_secret(auth.substr(7), expected);
            good = rq.bearer;
        }
        for (const auto& [name, value] : rq.parsed.query) {
            if (name != "token") continue;
            shown = true;
            good = good && same_secret(value, expected);
        }
        rq.token_shown = shown;
        rq.holder = shown && good;
        rq.bearer = rq.bearer && rq.holder;
        return good;
    }

    // What a client without rights may still ask for: the machine's health
    // and metrics, and the page's own files (which hold no figures), so that
    // a browser can open the page and hand it the token.
    static bool open_to_anyone(const std::string& path) {
        const special_route* special = find_special(path);
        return (special != nullptr && special->open_to_anyone) || find_asset(path) != nullptr;
    }

    // The server's own routes beside /api/<query> and the page's files:
    // one row each, so that the methods a path allows, who may ask and the
    // handler that answers cannot drift apart.
    using handler = MHD_Result (*)(http_server&, MHD_Connection*, const http_server::request&);
    struct special_route {
        const char* path;
        const char* methods;  // "GET, HEAD" or "POST"
        handler answer;
        bool open_to_anyone = false;  // also without rights (see open_to_anyone)
        bool (*offered)(const http_server&) = nullptr;  // nullptr: always
    };

    static const std::vector<special_route>& special_routes() {
        static const std::vector<special_route> list = {
            {"/healthz", "GET, HEAD",
             [](http_server&, MHD_Connection* c, const http_server::request&) {
                 return send(c, MHD_HTTP_OK, "ok\n", k_text);
             },
             true},
            {"/metrics", "GET, HEAD", metrics, true},
            {"/api/stream", "GET, HEAD", stream},
            {"/api/series", "GET, HEAD", series, false,
             [](const http_server& s) { return s.config_.history != nullptr; }},
            {"/api/signal", "POST", signal},
        };
        return list;
    }

    static const special_route* find_special(const std::string& path) {
        for (const special_route& r : special_routes()) {
            if (path == r.path) return &r;
        }
        return nullptr;
    }

    // The first call of a request, with its headers: everything that can be
    // refused before a body is read is refused here.
    static MHD_Result screen(http_server& s, MHD_Connection* c, const char* method,
                             const char* version, http_server::request& rq) {
        std::string error;
        if (header_bytes(c) > k_max_header_bytes) {
            return fail(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request headers too large");
        }
        if (!parse_target(rq.raw_target, rq.parsed, error)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, error);
        }
        if (has_nul(c) || has_unaccounted_bytes(c, method, version, rq.raw_target)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "NUL byte or stray bytes in the request");
        }
        if (!host_allowed(header(c, "Host"), s.config_.allowed_hosts)) {
            return fail(c, MHD_HTTP_FORBIDDEN, "host not allowed");
        }
        if (!identify(s, c, rq) || (!open_to_anyone(rq.parsed.path) && !rq.has_rights())) {
            return fail(c, MHD_HTTP_UNAUTHORIZED, "a valid token is required",
                        {{"WWW-Authenticate", "Bearer"}});
        }
        const char* allowed = allowed_methods(s, rq.parsed.path);
        if (allowed == nullptr) return fail(c, MHD_HTTP_NOT_FOUND, "no such route");
        const bool post = std::strcmp(allowed, "POST") == 0;
        const bool ok = post ? std::strcmp(method, "POST") == 0
                             : std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
        if (!ok) {
            return fail(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                        {{"Allow", allowed}});
        }
        const std::string length = header(c, "Content-Length");
        size_t bytes = 0;
        if (!length.empty() && !parse_length(length, bytes)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "bad Content-Length");
        }
        if (bytes > k_max_body_bytes) {
            return fail(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
        }
        return MHD_YES;
    }

    // The special route a path names, when the server offers it.
    static const special_route* offered_special(const http_server& s, const std::string& path) {
        const special_route* r = find_special(path);
        return r != nullptr && (r->offered == nullptr || r->offered(s)) ? r : nullptr;
    }

    static const char* allowed_methods(const http_server& s, const std::string& path) {
        if (const special_route* r = offered_special(s, path)) return r->methods;
        if (find_asset(path) != nullptr) return "GET, HEAD";
        if (path.rfind("/api/", 0) == 0 && find_route(path.substr(5)) != nullptr) {
            return "GET, HEAD";
        }
        return nullptr;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char*, const char* method,
                                 const char* version, const char* upload, size_t* upload_size,
                                 void** req_cls) {
        auto& s = *static_cast<http_server*>(cls);
        auto* rq = static_cast<http_server::request*>(*req_cls);
        if (rq == nullptr) return MHD_NO;
        if (!rq->started) {
            rq->started = true;
            return screen(s, c, method, version, *rq);
        }
        if (*upload_size > 0) {
            const size_t n = *upload_size;
            *upload_size = 0;
            rq->received += n;
            // A body without a length (chunked) is read to its end so that
            // the 413 can be sent, up to a bound past which the connection
            // is simply closed.
            if (rq->received > k_max_discarded_bytes) return MHD_NO;
            if (std::chrono::steady_clock::now() - rq->began > k_max_request_time) return MHD_NO;
            if (rq->received > k_max_body_bytes) {
                rq->body.clear();
                rq->body.shrink_to_fit();
            } else {
                rq->body.append(upload, n);
            }
            return MHD_YES;
        }
        if (rq->received > k_max_body_bytes) {
            return fail(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
        }
        return answer_request(s, c, *rq);
    }

    static MHD_Result answer_request(http_server& s, MHD_Connection* c,
                                     const http_server::request& rq) {
        const std::string& path = rq.parsed.path;
        if (const special_route* r = offered_special(s, path)) return r->answer(s, c, rq);
        if (const asset* a = find_asset(path)) return file(s, c, rq, *a);
        return query(s, c, rq, *find_route(path.substr(5)));
    }

    static MHD_Result file(http_server& s, MHD_Connection* c, const http_server::request& rq,
                           const asset& a) {
        std::string body(reinterpret_cast<const char*>(a.data), a.size);
        extra_headers extra;
        if (path_is_page(a)) {
            // A page built without the marker simply carries no settings.
            const size_t at = body.find(k_page_meta);
            if (at != std::string::npos) {
                body.replace(at, std::strlen(k_page_meta), page_meta(s, rq.has_rights()));
            }
            extra.emplace_back("X-Frame-Options", "DENY");
        }
        return send(c, MHD_HTTP_OK, body, a.type, extra);
    }

    static bool path_is_page(const asset& a) { return std::strcmp(a.path, "/") == 0; }

    // The signal token only for a client with rights: it is what tells the
    // page's own requests from another page's, not a right of its own.
    static std::string page_meta(const http_server& s, bool with_rights) {
        std::string meta = "<meta name=\"telvar-interval\" content=\"" +
                           std::to_string(static_cast<int>(s.config_.interval_sec * 1000)) + "\">";
        std::string names;
        for (const route& r : routes()) names += (names.empty() ? "" : ",") + std::string(r.name);
        meta += "<meta name=\"telvar-routes\" content=\"" + names + "\">";
        if (s.config_.allow_signals && with_rights) {
            meta += "<meta name=\"telvar-signal-token\" content=\"" + s.config_.signal_token + "\">";
        }
        return meta;
    }

    static MHD_Result query(http_server& s, MHD_Connection* c, const http_server::request& rq,
                            const route& r) {
        arguments args;
        std::string error;
        if (!parse_arguments(r, rq.parsed.query, args, error)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, error);
        }
        const std::string& cgroup = cgroup_argument(r, args);
        if (!cgroup.empty() && !listed_cgroup(s, cgroup, error)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, error);
        }
        const user_rights* user = rq.restricted();
        const int pid = pid_argument(r, args);
        if (user != nullptr &&
            (r.rule == rights_rule::process_seen || r.rule == rights_rule::process_files)) {
            const process_access reach = access_to(pid, *user);
            if (reach == process_access::none) {
                return fail(c, MHD_HTTP_NOT_FOUND, "No such process: " + std::to_string(pid));
            }
            if (r.rule == rights_rule::process_files && reach != process_access::files) {
                return fail(c, MHD_HTTP_FORBIDDEN, "Permission denied: " + std::to_string(pid));
            }
        }
        document doc;
        if (std::strcmp(r.name, "snapshot") == 0) {
            doc = s.samples_.snapshot();
            if (!doc) return fail(c, MHD_HTTP_SERVICE_UNAVAILABLE, "not sampled yet");
        } else {
            answer a = s.samples_.query(r, args);
            if (!a.text) return fail(c, MHD_HTTP_NOT_FOUND, a.error);
            doc = a.text;
        }
        // A file's socket names its holders, which may include other processes.
        if (user != nullptr &&
            (r.rule == rights_rule::processes || r.rule == rights_rule::process_files)) {
            doc = restrict_processes(doc, *user);
            if (r.empty_means_missing && *doc == "null") {
                return fail(c, MHD_HTTP_NOT_FOUND, "No such process: " + std::to_string(pid));
            }
        }
        return send_document(c, doc);
    }

    // The process a route is about: its "pid" argument, 0 (the server
    // itself) standing for the server's own pid.
    static int pid_argument(const route& r, const arguments& args) {
        for (size_t i = 0; i < r.params.size(); ++i) {
            if (std::strcmp(r.params[i].name, "pid") == 0) {
                return args.numbers[i] > 0 ? static_cast<int>(args.numbers[i]) : getpid();
            }
        }
        return 0;
    }

    // A cgroup path from a client is taken only when the library lists it,
    // so it never names a file of its own choosing.
    static bool listed_cgroup(http_server& s, const std::string& path, std::string& error) {
        error = "parameter 'cgroup' is not a cgroup path";
        if (!is_cgroup_path(path)) return false;
        const route* list = find_route("cgroups");
        arguments every;
        std::string unused;
        if (list == nullptr || !parse_arguments(*list, {{"sort", "path"}}, every, unused)) return false;
        answer a = s.samples_.query(*list, every);
        error = "parameter 'cgroup' names no cgroup of /api/cgroups";
        return a.text && lists_cgroup(*a.text, path);
    }

    static MHD_Result series(http_server& s, MHD_Connection* c, const http_server::request& rq) {
        std::string body;
        std::string error;
        if (!series_query(*s.config_.history, rq.parsed.query, body, error)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, error);
        }
        return send(c, MHD_HTTP_OK, body, k_json);
    }

    // The exposition in the syntax the scraper's Accept header asks for,
    // with the names ?names= asks for (else the server's --metrics-names).
    static MHD_Result metrics(http_server& s, MHD_Connection* c, const http_server::request& rq) {
        arguments names;
        std::string error;
        if (!parse_arguments(s.metrics_, rq.parsed.query, names, error)) {
            return fail(c, MHD_HTTP_BAD_REQUEST, error);
        }
        const bool open = header(c, "Accept").find("application/openmetrics-text") !=
                          std::string::npos;
        const int32_t format =
            (open ? METRICS_OPENMETRICS : METRICS_TEXT) | static_cast<int32_t>(names.numbers[0]);
        answer a = s.samples_.query(s.metrics_, metrics_arguments(format));
        if (!a.text || a.text->empty()) {
            return fail(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "the metrics could not be collected");
        }
        return send_metrics(c, a.text, open);
    }

    // The machine's exposition with the server's own process after it,
    // read afresh for each scrape. Sent plain, the exposition goes out from
    // where the sampler keeps it, the process families beside it.
    static MHD_Result send_metrics(MHD_Connection* c, const document& machine, bool open) {
        const char* type = open ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                : "text/plain; version=0.0.4; charset=utf-8";
        const char* accepted = MHD_lookup_connection_value(c, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_ACCEPT_ENCODING);
        if (accepted_coding(accepted) != coding::identity) {
            return send_document(
                c, std::make_shared<const std::string>(with_own_process(*machine, open)), type);
        }
        auto* body = new metrics_body{machine, {}};
        const std::string_view head = own_process_tail(*machine, open, body->own);
        const MHD_IoVec parts[2] = {{head.data(), head.size()},
                                    {body->own.data(), body->own.size()}};
        MHD_Response* r = MHD_create_response_from_iovec(parts, 2, drop_metrics, body);
        if (r == nullptr) delete body;
        return queue(c, MHD_HTTP_OK, r, type, {});
    }

    static MHD_Result stream(http_server& s, MHD_Connection* c, const http_server::request& rq) {
        stream_hub::view shown;
        if (const user_rights* user = rq.restricted()) {
            shown = [rights = *user](const document& snapshot) {
                return restrict_processes(snapshot, rights);
            };
        }
        const coding coded = accepted_coding(
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
        MHD_Response* r =
            s.streams_.open(c, header(c, "Last-Event-ID"), std::move(shown), coded);
        if (r == nullptr) return fail(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many streams");
        if (coded != coding::identity) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, coding_name(coded));
        }
        MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
        add_common_headers(r);
        // An event each interval keeps the connection busy; a reader that
        // stops reading is still dropped by the idle timeout.
        const unsigned timeout = std::max(k_idle_timeout_sec,
                                          static_cast<unsigned>(s.config_.interval_sec * 3 + 1));
        MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, timeout);
        MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return result;
    }

    static bool same_origin(http_server& s, MHD_Connection* c) {
        const std::string origin = header(c, "Origin");
        if (origin.empty()) return true;  // not sent by a browser's cross-site request
        const std::string scheme = "http://";
        if (origin.rfind(scheme, 0) != 0) return false;
        // The rest, such as localhost:7373, is checked by the same rule as the Host header.
        return host_allowed(origin.substr(scheme.size()), s.config_.allowed_hosts);
    }

    static MHD_Result signal(http_server& s, MHD_Connection* c, const http_server::request& rq) {
        if (!s.config_.allow_signals) {
            return fail(c, MHD_HTTP_FORBIDDEN,
                        "signals are off: start the server with --allow-signals");
        }
        if (!same_origin(s, c)) return fail(c, MHD_HTTP_FORBIDDEN, "origin not allowed");
        // Another site's page can make a browser post here, but it can send
        // neither the page's signal token nor an Authorization header.
        if (!rq.bearer &&
            !same_secret(header(c, "X-Telvar-Signal-Token"), s.config_.signal_token)) {
            return fail(c, MHD_HTTP_FORBIDDEN, "a valid signal token is required");
        }
        auto body = nlohmann::json::parse(rq.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "the body must be a JSON object");
        }
        const auto pid = body.find("pid");
        const auto ticks = body.find("start_ticks");
        const auto sig = body.find("signal");
        if (pid == body.end() || !pid->is_number_integer() || pid->get<int64_t>() < 1 ||
            pid->get<int64_t>() > INT32_MAX) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "'pid' must be a whole number from 1 up");
        }
        if (ticks == body.end() || !ticks->is_number_unsigned()) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "'start_ticks' must be a whole number");
        }
        std::optional<int> number;
        if (sig != body.end() && sig->is_string()) number = telvar_cli::parse_signal(*sig);
        if (sig != body.end() && sig->is_number_unsigned() && sig->get<uint64_t>() >= 1 &&
            sig->get<uint64_t>() <= 64) {
            number = static_cast<int>(sig->get<uint64_t>());
        }
        if (!number) {
            return fail(c, MHD_HTTP_BAD_REQUEST, "'signal' must be a signal name or number");
        }
        int32_t result = -1;
        std::string error;
        int32_t code = TELVAR_ERROR_NONE;
        auto send_signal = [&] {
            result = telvar_signal_process(pid->get<int32_t>(), ticks->get<uint64_t>(), *number);
            if (result != 0) {
                error = telvar_last_error() ? telvar_last_error() : "";
                code = telvar_last_error_code();
            }
        };
        const user_rights* user = rq.restricted();
        if (user != nullptr && !user->can_switch()) {
            // The server cannot send as that user, and sends nothing for it.
            return fail(c, MHD_HTTP_FORBIDDEN, "Permission denied");
        }
        s.samples_.with_library([&] {
            // As the user, so that the kernel's own check of kill(2)
            // decides, at the moment of sending.
            if (user == nullptr) {
                send_signal();
            } else if (!user->run_as(send_signal)) {
                error = "Permission denied";
                code = TELVAR_ERROR_PERMISSION;
            }
        });
        if (result != 0) {
            return fail(c, status_for_signal_error(code),
                        error.empty() ? "the signal was not sent" : error);
        }
        return send(c, MHD_HTTP_OK,
                    nlohmann::json{{"pid", pid->get<int32_t>()}, {"signal", *number}}.dump(),
                    k_json);
    }
};

http_server::http_server(const server_config& config, sampler& samples, stream_hub& streams)
    : config_(config),
      samples_(samples),
      streams_(streams),
      metrics_(metrics_route(config.metrics_names)) {}

// Harmless after an explicit stop(), which leaves daemon_ null.
http_server::~http_server() { stop(); }

bool http_server::start(std::string& error) {
    // The gate accepts; the daemon gets a connection once its headers are in.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                           MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
    // The gate counts the connections and tells them to the daemon's
    // callbacks, so it is there before the daemon.
    gate_limits limits;
    limits.max_header_bytes = k_max_header_bytes;
    limits.header_seconds = k_idle_timeout_sec;
    limits.max_connections = k_max_connections;
    MHD_Daemon** daemon = &daemon_;
    gate_ = std::make_unique<gate>(
        limits, [daemon](int fd, const sockaddr_storage& peer, socklen_t len) {
            // Past its own limit the daemon closes the socket itself.
            return MHD_add_connection(*daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                                      len) == MHD_YES;
        });
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &handlers::on_request, this, MHD_OPTION_THREAD_POOL_SIZE,
        k_threads, MHD_OPTION_CONNECTION_LIMIT, k_max_connections + k_connection_slack,
        MHD_OPTION_CONNECTION_TIMEOUT, k_idle_timeout_sec, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        k_connection_memory, MHD_OPTION_URI_LOG_CALLBACK, &handlers::on_uri, this,
        MHD_OPTION_NOTIFY_COMPLETED, &handlers::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &handlers::on_connection, this,
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = std::string("cannot start the HTTP server: ") + std::strerror(errno);
        gate_.reset();
        return false;
    }
    if (!gate_->listen(config_.address, error)) {
        gate_.reset();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        return false;
    }
    gate_->start();
    return true;
}

int http_server::port() const { return gate_ ? gate_->port() : 0; }

void http_server::stop() {
    if (daemon_ == nullptr) return;
    if (gate_) gate_->stop();
    // Suspended streams must be running again before the daemon stops.
    streams_.close();
    for (int i = 0; i < 100 && !streams_.none_suspended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace telvar_serve
