#include "run.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "output.h"
#include "own_process.h"
#include "stop.h"
#include "telvar.h"

namespace telvar_cli {
namespace {

// Repeated queries without --every run this many seconds apart, the
// library's own default sample interval.
constexpr double k_default_interval = 1.0;
// Utilisations and rates need two readings: the first one printed covers at
// least this long after start, not the few microseconds since telvar_init.
constexpr double k_warmup = 0.25;

}  // namespace

void print_document(const command& cmd, const parsed_args& args, const char* json, bool first) {
    if (cmd.output == shape::text) {
        // An empty text is the library's answer to a request it refused.
        if (json == nullptr || json[0] == '\0') {
            const char* message = telvar_last_error();
            throw failure(message != nullptr && message[0] != '\0' ? message : "no text");
        }
        print_text(std::string(first ? "" : "\n") + json);
        return;
    }
    const bool table = args.flag("--table");
    if (!table && !args.flag("--human")) {
        print_json(json, args.flag("--pretty"));
        return;
    }
    std::string text = first ? "" : "\n";
    if (table && cmd.render) {
        print_text(text + cmd.render(json));
        return;
    }
    auto doc = parse_json(json);
    if (table)
        text += render_table(cmd.rows && doc.is_object() ? doc[cmd.rows] : doc, cmd.table,
                             cmd.output == shape::tree);
    else
        text += render_fields(doc, cmd.human);
    print_text(text);
}

int run_query(const command& cmd, const parsed_args& args) {
    const long long times = args.whole("--times");
    const double every = args.seconds("--every");
    const bool repeat = every > 0 || times > 0;
    const long long runs = times > 0 ? times : (every > 0 ? LLONG_MAX : 1);
    const double interval = every > 0 ? every : k_default_interval;
    const bool filtered = cmd.filters && args.given("--filter");

    // With a filter the command's own process is left out afterwards, so
    // the library is asked for one more, which is cut again when it was not
    // the command.
    parsed_args asked = args;
    const long long limit = args.whole("--limit");
    if (filtered && limit > 0 && limit < INT_MAX) asked.set("--limit", std::to_string(limit + 1));

    if (repeat) catch_stop_signals();
    if (filtered) telvar_set_process_filter(args.text("--filter").c_str());
    telvar_init();
    if (cmd.primes) cmd.query(asked);
    if (cmd.warmup && !wait_seconds(k_warmup)) return 0;
    for (long long done = 0;;) {
        const char* text = cmd.query(asked);
        std::string own_left_out;
        if (filtered && text != nullptr) {
            own_left_out = without_process(text, getpid(), limit);
            text = own_left_out.c_str();
        }
        if (cmd.empty_fails && text != nullptr && std::string_view(text) == "{}") {
            const char* message = telvar_last_error();
            throw failure(message != nullptr && message[0] != '\0' ? message : "not found");
        }
        std::string rewritten;
        if (cmd.transform && text != nullptr) {
            rewritten = cmd.transform(text, args);
            text = rewritten.c_str();
        }
        print_document(cmd, args, text, done == 0);
        if (++done == runs || !wait_seconds(interval)) break;
    }
    return 0;
}

}  // namespace telvar_cli
