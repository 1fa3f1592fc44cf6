/*
 * Turns the command line of telvar serve into a running server. serve_command describes the
 * options, run_serve_command checks them into a serve_options, and run_serve builds the server's
 * configuration from that. run_serve then ties together a sampler, a history store, a stream hub
 * and the HTTP server: after each round the sampler's callback publishes the snapshot to the
 * streams and records it in the history. Bad options end in a usage_error before anything is
 * started; later failures print a message and return 1. Start and stop order matter, because the
 * callback uses the history and the streams by reference.
 */
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "guard.h"
#include "history_store.h"
#include "queries.h"
#include "routes.h"
#include "sampler.h"
#include "server.h"
#include "stop.h"
#include "stream.h"
#include "telvar.h"

namespace telvar_cli {
namespace {

using telvar_serve::server_config;

// Browsers reconnect a dropped stream after this long.
constexpr int k_stream_retry_ms = 2000;
// Both ends are allowed. At the upper end the interval is 3,600,000 milliseconds, which still fits
// the int32_t handed to telvar_set_interval.
constexpr double k_min_interval = 0.1;
constexpr double k_max_interval = 3600;

// The wording of what token_is_sound checks, for error messages; the two must change together, and
// so must the help text of --token-file.
constexpr const char* k_token_rule = "8 to 256 of the characters A-Z a-z 0-9 - _ . ~";

// Filled by run_serve_command and only read by run_serve. The address is still unparsed text here,
// while the interval and a given token have been checked.
struct serve_options {
    std::string listen;
    double interval = 1.0;
    bool allow_signals = false;
    std::string token;  // empty: the server makes one
    std::vector<std::string> allow_hosts;
    std::string history_file;
    int32_t metrics_names = 0;
};

// The names of the metrics, as the table of queries has them.
const argument& metrics_names_argument() {
    // Neither lookup is tested, so the table of queries must keep a "metrics" entry with a "names"
    // argument.
    return *find_argument(*find_query("metrics"), "names");
}

// Taken from the query table so that --metrics-names accepts the same words as ?names= and yields
// the same codes.
std::vector<choice> metrics_names_words() {
    std::vector<choice> words;
    for (const word& w : metrics_names_argument().words) words.push_back({w.name, w.code});
    return words;
}

// The length of one bucket of the day's history, and so of every tier (an
// hour is 60 of them). Only tests shorten it, through the environment.
double history_minute_seconds() {
    const char* text = std::getenv("TELVAR_SERVE_MINUTE_SECONDS");
    if (text == nullptr || text[0] == '\0') return 60;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number in range, otherwise the default stands: "2" gives 2, while
    // "2s" and "90" both give 60.
    return *end == '\0' && value >= 0.5 && value <= 60 ? value : 60;
}

double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The round's answer to a query without arguments (taken with the round).
telvar_serve::document round_answer(telvar_serve::sampler& samples, const char* name) {
    const telvar_serve::route* r = telvar_serve::find_route(name);
    // A null document is a valid outcome: the sampling callback passes it on to the history as a
    // null pointer.
    if (r == nullptr) return nullptr;
    telvar_serve::arguments none;
    none.key = name;
    return samples.query(*r, none).text;
}

// Digits only, so signs and spaces are refused. The limit of five digits keeps the value at 99999
// or less, so it cannot overflow before the range check: "70000" gets through the loop and is
// refused after it. "0" is accepted, and port is left alone on failure.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// "127.0.0.1:7373", "[::1]:7373", "localhost:7373" or "0.0.0.0:7373".
bool parse_listen(const std::string& text, server_config& config, bool& loopback,
                  std::string& error) {
    // Set first so that every early return below reports it; cleared once the whole address has
    // been accepted.
    error = "--listen takes ADDRESS:PORT (127.0.0.1:7373, [::1]:7373, 0.0.0.0:7373)";
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:7373"
    // splits into "[::1]" and "7373".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    uint16_t port = 0;
    if (!parse_port(text.substr(colon + 1), port)) return false;
    // inet_pton takes numeric addresses only, so this one name is translated by hand; other host
    // names are refused.
    if (host == "localhost") host = "127.0.0.1";
    config.address = {};
    // IPv6 is recognised by its brackets alone. Without them an IPv6 address goes to the IPv4
    // branch, where inet_pton refuses it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&config.address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
            return false;
        }
        loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&config.address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    }
    // An IPv6 host keeps its brackets here, the form it also has in a URL and in the list of
    // allowed hosts.
    config.listen_host = host;
    error.clear();
    return true;
}

// These characters need no escaping in a URL, so the same token works in ?token= and in an
// Authorization header. An empty token fails on its length.
bool token_is_sound(const std::string& token) {
    if (token.size() < 8 || token.size() > 256) return false;
    for (char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 may
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Never returns. The int result only lets run_serve_command and run_serve write "return
// usage(...)"; token_from_file calls it as a statement, after closing its descriptor.
int usage(const std::string& message) { throw usage_error(message + " (see 'telvar serve --help')"); }

// Empty pieces are dropped and spaces are kept: "a,,b" gives "a" and "b". After the last piece
// start is one past the size, which ends the loop.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

int run_serve(const serve_options& o);

// The token from a file only its owner may read; a file others can read
// holds no secret, so it is refused rather than used.
std::string token_from_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        usage("--token-file: cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat st{};
    // Type and mode are read from the open descriptor, not the path, so they describe the very
    // file that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        usage("--token-file: " + path + " is not a regular file");
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        usage("--token-file: " + path +
              " is readable by group or others; make it readable by its owner alone (chmod 600)");
    }
    // Larger than the longest token with its line end, so a token that is too long arrives too
    // long and is refused, not cut down to a valid one.
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read counts as an empty file, and the check below then refuses the empty token.
    std::string token(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token_is_sound(token)) usage("--token-file: the token must be " + std::string(k_token_rule));
    return token;
}

// Where a token the server made for itself is kept: the user's runtime
// directory, or a fresh private directory under /tmp.
struct token_file {
    std::string path;
    std::string made_dir;  // removed with the file at the end
    // The file goes first, because rmdir removes only an empty directory. Empty strings mean
    // nothing was made, so every return from run_serve can pass through here.
    ~token_file() {
        if (!path.empty()) ::unlink(path.c_str());
        if (!made_dir.empty()) ::rmdir(made_dir.c_str());
    }
};

bool write_token_file(const std::string& token, int port, token_file& out, std::string& error) {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    // The runtime directory is used only if it is an absolute path to a directory that this user
    // owns and that gives group and others no permission at all.
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        dir = runtime;
    } else {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array. The
        // directory is created with mode 0700.
        char made[] = "/tmp/telvar-XXXXXX";
        if (::mkdtemp(made) == nullptr) {
            error = std::string("cannot make a directory for the token: ") + std::strerror(errno);
            return false;
        }
        dir = made;
        // Recorded at once, so that the directory is removed even if creating the file fails.
        out.made_dir = made;
    }
    const std::string path = dir + "/telvar-serve-" + std::to_string(port) + ".token";
    ::unlink(path.c_str());  // a file left by a server that did not end cleanly
    // O_EXCL makes the open fail if anything, a symbolic link included, already has this name. The
    // mode applies from creation, so the file is never open to others, even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // Set even after a short write, so that the incomplete file is removed too.
    out.path = path;
    if (!written) error = "cannot write " + path;
    return written;
}

int run_serve_command(const command&, const parsed_args& args) {
    serve_options o;
    o.listen = args.text("--listen");
    if (args.given("--port")) {
        if (args.given("--listen")) return usage("--port and --listen do not go together");
        o.listen = "127.0.0.1:" + std::to_string(args.whole("--port"));
    }
    o.interval = args.given("--interval") ? args.seconds("--interval") : 1.0;
    if (o.interval < k_min_interval || o.interval > k_max_interval) {
        return usage("--interval takes 0.1 to 3600 seconds");
    }
    o.allow_signals = args.flag("--allow-signals");
    if (args.given("--token")) {
        return usage("--token would put the token on the command line, which every user of the "
                     "machine can read; use --token-file PATH or the TELVAR_TOKEN environment "
                     "variable");
    }
    // The file wins over the environment. TELVAR_TOKEN set but empty is refused, not taken as
    // unset; with neither, the token stays empty and run_serve makes one.
    if (args.given("--token-file")) {
        o.token = token_from_file(args.text("--token-file"));
    } else if (const char* env = std::getenv("TELVAR_TOKEN"); env != nullptr) {
        o.token = env;
        if (!token_is_sound(o.token)) usage("TELVAR_TOKEN must be " + std::string(k_token_rule));
    }
    if (args.given("--allow-host")) o.allow_hosts = comma_list(args.text("--allow-host"));
    if (args.given("--history-file")) {
        o.history_file = args.text("--history-file");
        if (o.history_file.empty()) return usage("--history-file takes a path");
    }
    o.metrics_names = args.code("--metrics-names");
    return run_serve(o);
}

int run_serve(const serve_options& o) {
    server_config config;
    bool loopback = false;
    std::string error;
    if (!parse_listen(o.listen, config, loopback, error)) return usage(error);
    config.allowed_hosts = {lower(config.listen_host), "localhost", "127.0.0.1", "[::1]"};
    for (const std::string& host : o.allow_hosts) config.allowed_hosts.push_back(lower(host));
    config.access_token = o.token.empty() ? telvar_serve::random_token() : o.token;
    if (config.access_token.empty()) {
        std::fprintf(stderr, "telvar: no random bytes for the access token\n");
        return 1;
    }
    config.allow_signals = o.allow_signals;
    config.interval_sec = o.interval;
    config.metrics_names = o.metrics_names;
    if (o.allow_signals) {
        config.signal_token = telvar_serve::random_token();
        if (config.signal_token.empty()) {
            std::fprintf(stderr, "telvar: no random bytes for the signal token\n");
            return 1;
        }
    }
    if (!loopback) {
        std::fprintf(stderr,
                     "telvar: warning: listening on %s, beyond loopback: there is no TLS, "
                     "anyone on the way can read what is served, the token included\n",
                     o.listen.c_str());
    }

    // A client that goes away mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);
    catch_stop_signals();
    telvar_set_interval(static_cast<int32_t>(o.interval * 1000));
    telvar_init();
    telvar_serve::history_store history(o.interval, history_minute_seconds());
    if (!o.history_file.empty() && !history.open_file(o.history_file, error)) {
        std::fprintf(stderr, "telvar: --history-file: %s\n", error.c_str());
        telvar_cleanup();
        return 1;
    }
    config.history = &history;
    telvar_serve::stream_hub streams(k_stream_retry_ms);
    // The callback queries the very sampler it is handed to, which does not exist yet. It
    // therefore captures this pointer by reference, and the pointer must be set before
    // samples.start().
    telvar_serve::sampler* sampling = nullptr;
    telvar_serve::sampler samples(o.interval, [&streams, &history, &sampling](
                                                  uint64_t round, const telvar_serve::document& snapshot) {
        streams.publish(round, snapshot);
        const telvar_serve::document load = round_answer(*sampling, "load");
        const telvar_serve::document memory = round_answer(*sampling, "memory_detail");
        const telvar_serve::document blocks = round_answer(*sampling, "block_devices");
        // The C strings belong to the documents held above, which stay alive until this call
        // returns.
        history.record(wall_seconds(), snapshot->c_str(), load ? load->c_str() : nullptr,
                       memory ? memory->c_str() : nullptr, blocks ? blocks->c_str() : nullptr);
    });
    sampling = &samples;
    // Rates need two readings: the first round covers a short while.
    if (!wait_seconds(0.25)) return 0;
    samples.start();
    telvar_serve::http_server server(config, samples, streams);
    // On failure the sampler stops before the history closes, since its callback records into it.
    if (!server.start(error)) {
        samples.stop();
        history.close();
        std::fprintf(stderr, "telvar: %s on %s\n", error.c_str(), o.listen.c_str());
        return 1;
    }
    const std::string shown =
        config.listen_host.find(':') != std::string::npos && config.listen_host[0] != '['
            ? "[" + config.listen_host + "]"
            : config.listen_host;
    token_file made;
    // Done after the start because the file name carries the port the server reports. A token the
    // user supplied is not written anywhere.
    if (o.token.empty() && !write_token_file(config.access_token, server.port(), made, error)) {
        server.stop();
        samples.stop();
        std::fprintf(stderr, "telvar: %s\n", error.c_str());
        return 1;
    }
    // The address last: a script waiting for it knows the server answers.
    if (!made.path.empty()) std::printf("access token in: %s\n", made.path.c_str());
    if (o.allow_signals) std::printf("signal token: %s\n", config.signal_token.c_str());
    std::printf("telvar serve: http://%s:%d/\n", shown.c_str(), server.port());
    // Into a pipe or a file stdout is buffered in full, so without this a waiting script would not
    // see the address while the server runs.
    std::fflush(stdout);

    // The hour has no meaning of its own: a wait that runs out starts again, and a false result
    // ends the loop.
    while (wait_seconds(3600)) {
    }
    // Users stop before what they use: first the server, which queries the sampler, then the
    // sampler, which writes the history, and the library last.
    server.stop();
    samples.stop();
    history.close();
    telvar_cleanup();
    return 0;
}

}  // namespace

command serve_command() {
    // Static because the option table keeps only the pointer from c_str(), which must outlive this
    // call.
    static const std::string default_listen = "127.0.0.1:" + std::to_string(k_serve_default_port);
    return {
        .name = "serve",
        .calls = "every JSON query of the library, one HTTP route each (see docs/serve.md)",
        .description =
            "The live dashboard, the queries as JSON over HTTP and the Prometheus metrics",
        .examples = "  telvar serve                       http://127.0.0.1:7373/\n"
                    "  telvar serve --port 8080           http://127.0.0.1:8080/\n"
                    "  telvar serve --listen 127.0.0.1:8080 --interval 2\n"
                    "  telvar serve --allow-signals       the page may terminate processes\n"
                    "  telvar serve --listen 0.0.0.0:7373 --allow-host myhost --token-file ~/.telvar-token\n",
        .output = shape::text,  // no JSON of its own: no --pretty
        .repeats = false,
        .options = {{"--listen", value_kind::text, "ADDR:PORT",
                     "Where to listen; beyond loopback only when asked (there is no TLS)",
                     default_listen.c_str()},
                    whole("--port", "N", 1, 65535, nullptr, "Short for --listen 127.0.0.1:N"),
                    seconds("--interval", "Seconds between two samples, 0.1 to 3600 (default 1)"),
                    flag("--allow-signals",
                         "Let POST /api/signal and the page's buttons signal processes, with "
                         "the token printed at start"),
                    text("--token-file", "PATH",
                         "The access token (8 to 256 of A-Z a-z 0-9 - _ . ~) from a file only "
                         "its owner can read, else TELVAR_TOKEN, else one made at start and "
                         "written to a private file; sent as Authorization: Bearer or ?token="),
                    text("--token", "TOKEN",
                         "Refused: a command line is readable by every user (use --token-file)"),
                    text("--history-file", "PATH",
                         "Keep the last 24 hours of the charts in this SQLite file, so that a "
                         "restart keeps them (default: in memory only)"),
                    text("--allow-host", "HOSTS",
                         "Also accept requests whose Host header names one of these "
                         "(comma-separated)"),
                    one_of("--metrics-names", "NAMES", metrics_names_words(), "telvar",
                           "The names of /metrics without ?names=: telvar (telvar_*) or node "
                           "(as the Prometheus node exporter names them)")},
        .run = run_serve_command,
    };
}

}  // namespace telvar_cli
