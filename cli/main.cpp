// telvar: prints what the library measures as JSON, once or repeatedly.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "output.h"
#include "serve/serve.h"
#include "signals.h"
#include "stop.h"
#include "telvar.h"

#ifndef TELVAR_VERSION
#error "TELVAR_VERSION must be defined by the build"
#endif

namespace {

using telvar_cli::failure;

constexpr int k_exit_usage = 2;
constexpr int k_exit_failure = 1;
// Repeated queries without --every run this many seconds apart, the
// library's own default sample interval.
constexpr double k_default_interval = 1.0;
// Utilisations and rates need two readings: the first one printed covers at
// least this long after start, not the few microseconds since telvar_init.
constexpr double k_warmup = 0.25;
// The history subcommand takes this many snapshots unless told otherwise.
constexpr int k_default_history_snapshots = 2;

struct settings {
    bool pretty = false;
    double every = 0;  // 0: not given
    int times = 0;     // 0: not given
    int limit = 0;
    std::string sort = "cpu";
    std::string filter;
    bool filter_given = false;
    std::string metric;
    int count = TELVAR_HISTORY_LEN;
    int pid = 0;
    std::string signal = "TERM";
};

// --- validators: each gives one clear sentence for a bad value

bool parse_whole(const std::string& text, long long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

CLI::Validator whole_number(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            long long value = 0;
            if (!parse_whole(text, value)) return "'" + text + "' is not a whole number";
            if (value < min || value > max) {
                return "'" + text + "' is out of range (" + std::to_string(min) + " to " +
                       std::to_string(max) + ")";
            }
            return {};
        },
        "");
}

CLI::Validator seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
                return "'" + text + "' is not a number of seconds";
            }
            if (value <= 0 || value > 1e6) {
                return "'" + text + "' is out of range (more than 0, at most 1000000 seconds)";
            }
            return {};
        },
        "");
}

// --- the subcommands

const std::map<std::string, int> k_sort_keys = {{"cpu", 0}, {"memory", 1}, {"pid", 2}, {"name", 3}};

const std::map<std::string, int> k_metrics = {
    {"cpu", HISTORY_CPU_USAGE},       {"memory", HISTORY_MEMORY_PERCENT},
    {"net-down", HISTORY_NET_DOWN},   {"net-up", HISTORY_NET_UP},
    {"disk-read", HISTORY_DISK_READ}, {"disk-write", HISTORY_DISK_WRITE},
    {"gpu", HISTORY_GPU_USAGE},       {"cpu-temp", HISTORY_CPU_TEMPERATURE},
};

std::vector<std::string> keys_of(const std::map<std::string, int>& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

struct command {
    const char* name;
    const char* description;
    const char* examples;
    bool needs_warmup;                                  // computes utilisations or rates
    std::function<const char*(const settings&)> query;  // null for history and kill
};

const char* query_processes(const settings& s) {
    return telvar_processes(s.limit, k_sort_keys.at(s.sort));
}

const std::vector<command>& commands() {
    static const std::vector<command> list = {
        {"snapshot",
         "Everything at once: cpu, memory, disks, network, the 50 busiest processes, "
         "gpu, battery and system",
         "  telvar snapshot --pretty\n  telvar snapshot --every 5 >> machine.jsonl\n", true,
         [](const settings&) { return telvar_snapshot(); }},
        {"cpu",
         "CPU model, core and thread counts, total and per-CPU usage, frequency, temperature",
         "  telvar cpu --pretty\n  telvar cpu --every 1 --times 10\n", true,
         [](const settings&) { return telvar_cpu(); }},
        {"memory", "Memory and swap in bytes", "  telvar memory --pretty\n", false,
         [](const settings&) { return telvar_memory(); }},
        {"disks", "Mounted file systems with space and read/write rates",
         "  telvar disks --pretty\n  telvar disks --every 2\n", true,
         [](const settings&) { return telvar_disks(); }},
        {"network", "Network interfaces with an IPv4 address, their rates and totals",
         "  telvar network --pretty\n  telvar network --every 1 --times 30\n", true,
         [](const settings&) { return telvar_network(); }},
        {"gpu", "The GPU: name, usage, video memory, temperature, driver, power",
         "  telvar gpu --pretty\n", false, [](const settings&) { return telvar_gpu(); }},
        {"battery", "The battery: charge, status, time remaining, power draw, health",
         "  telvar battery --pretty\n", false, [](const settings&) { return telvar_battery(); }},
        {"system", "Host name, OS, kernel, uptime, boot time, architecture",
         "  telvar system --pretty\n", false, [](const settings&) { return telvar_system(); }},
        {"processes", "The process list, filtered, sorted and cut short",
         "  telvar processes --limit 10\n  telvar processes --sort memory --limit 5 --pretty\n"
         "  telvar processes --filter ssh --sort pid\n",
         true, query_processes},
        {"tree", "The processes as a forest of parents and children, busiest first",
         "  telvar tree --pretty\n  telvar tree --filter bash --limit 3\n", true,
         [](const settings& s) { return telvar_process_tree(s.limit); }},
        {"history",
         "Recent values of one metric (or of every logical CPU) from snapshots this "
         "command takes first",
         "  telvar history cpu                 two snapshots 1 s apart, then the series\n"
         "  telvar history memory --every 0.5 --times 20\n"
         "  telvar history cores --times 5 --count 3\n"
         "  telvar history net-down --every 1  samples until Ctrl-C, then prints\n",
         true, nullptr},
        {"kill", "Sends a signal to a process; prints {\"pid\":PID,\"signal\":NUMBER} when sent",
         "  telvar kill 12345\n  telvar kill 12345 --signal KILL\n  telvar kill 12345 --signal 1\n",
         false, nullptr},
    };
    return list;
}

// Runs the query once, or repeatedly with --every/--times, printing each
// document on its own line. A stop signal ends the loop between documents.
int run_query(const command& cmd, const settings& s) {
    const bool repeat = s.every > 0 || s.times > 0;
    const int runs = s.times > 0 ? s.times : (s.every > 0 ? INT_MAX : 1);
    const double interval = s.every > 0 ? s.every : k_default_interval;
    if (repeat) telvar_cli::catch_stop_signals();
    if (s.filter_given) telvar_set_process_filter(s.filter.c_str());
    telvar_init();
    if (cmd.needs_warmup && !telvar_cli::wait_seconds(k_warmup)) return 0;
    for (int done = 0;;) {
        telvar_cli::print_json(cmd.query(s), s.pretty);
        if (++done == runs || !telvar_cli::wait_seconds(interval)) break;
    }
    return 0;
}

// Takes the snapshots that feed the history, then prints the series once.
// Sampling stops early, still printing, at SIGINT or SIGTERM.
int run_history(const settings& s) {
    const int snapshots =
        s.times > 0 ? s.times : (s.every > 0 ? INT_MAX : k_default_history_snapshots);
    const double interval = s.every > 0 ? s.every : k_default_interval;
    telvar_cli::catch_stop_signals();
    telvar_init();
    if (telvar_cli::wait_seconds(k_warmup)) {
        for (int done = 0;;) {
            telvar_snapshot();
            if (++done == snapshots || !telvar_cli::wait_seconds(interval)) break;
        }
    }
    const char* text = s.metric == "cores" ? telvar_cpu_core_history(s.count)
                                           : telvar_history(k_metrics.at(s.metric), s.count);
    telvar_cli::print_json(text, s.pretty);
    return 0;
}

int run_kill(const settings& s) {
    auto sig = telvar_cli::parse_signal(s.signal);
    if (!sig) {
        std::fprintf(
            stderr,
            "telvar: unknown signal '%s' (a name such as TERM or KILL, or a number from 1 up)\n",
            s.signal.c_str());
        return k_exit_usage;
    }
    if (telvar_kill_process(s.pid, *sig) != 0) {
        const char* message = telvar_last_error();
        if (message == nullptr || message[0] == '\0') message = "kill failed";
        throw failure(message);
    }
    std::string doc =
        "{\"pid\":" + std::to_string(s.pid) + ",\"signal\":" + std::to_string(*sig) + "}";
    telvar_cli::print_json(doc.c_str(), s.pretty);
    return 0;
}

// The options every query subcommand takes; the same ones also stand before
// the subcommand name (telvar --pretty cpu).
void add_output_options(CLI::App& app, settings& s, bool repeatable) {
    app.add_flag("--pretty", s.pretty, "Indent the JSON for a person");
    if (!repeatable) return;
    app.add_option("--every", s.every,
                   "Repeat every SECONDS, one JSON document per line, until Ctrl-C or --times")
        ->check(seconds())
        ->type_name("SECONDS");
    app.add_option("--times", s.times, "Stop after N documents (1 s apart without --every)")
        ->check(whole_number(1, INT_MAX))
        ->type_name("N");
}

std::string unknown_subcommand(const CLI::App& app) {
    for (const std::string& arg : app.remaining()) {
        if (!arg.empty() && arg[0] != '-') return "unknown subcommand '" + arg + "'";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    CLI::App app{"telvar " TELVAR_VERSION ": measures this machine and prints JSON", "telvar"};
    app.set_version_flag("--version", "telvar " TELVAR_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Every subcommand prints compact JSON on one line (--pretty: indented).\n"
        "Options may stand before or after the subcommand.\n\n"
        "Examples:\n"
        "  telvar snapshot --pretty\n"
        "  telvar cpu --every 1 --times 5\n"
        "  telvar processes --sort memory --limit 10\n"
        "  telvar history cpu --every 0.5 --times 10\n"
        "  telvar kill 12345 --signal TERM\n\n"
        "Run 'telvar SUBCOMMAND --help' for the options of one subcommand.");
    add_output_options(app, s, true);

    std::map<const CLI::App*, const command*> by_app;
    CLI::App* kill_app = nullptr;
    for (const command& cmd : commands()) {
        CLI::App* sub = app.add_subcommand(cmd.name, cmd.description);
        sub->footer(std::string("Examples:\n") + cmd.examples);
        std::string name = cmd.name;
        add_output_options(*sub, s, name != "kill");
        if (name == "processes" || name == "tree") {
            sub->add_option("--limit", s.limit,
                            name == "tree" ? "At most N root processes (0: all)"
                                           : "At most N processes (0: all)")
                ->check(whole_number(0, INT_MAX))
                ->type_name("N");
            sub->add_option(
                   "--filter", s.filter,
                   "Only processes whose name or command line contains TEXT, ignoring case")
                ->type_name("TEXT");
        }
        if (name == "processes") {
            sub->add_option("--sort", s.sort,
                            "Order: cpu (busiest first), memory (largest first), pid or name")
                ->check(CLI::IsMember(keys_of(k_sort_keys)))
                ->type_name("KEY")
                ->capture_default_str();
        }
        if (name == "history") {
            std::vector<std::string> metrics = keys_of(k_metrics);
            metrics.push_back("cores");
            sub->add_option("METRIC", s.metric,
                            "cpu, memory, net-down, net-up, disk-read, disk-write, gpu, cpu-temp, "
                            "or cores for every logical CPU")
                ->required()
                ->check(CLI::IsMember(metrics).description(""))
                ->type_name("");
            sub->add_option("--count", s.count, "At most the N newest samples")
                ->check(whole_number(1, INT_MAX))
                ->type_name("N")
                ->capture_default_str();
            // Here --every and --times set the snapshots taken, not repeated output.
            sub->get_option("--every")->description(
                "Take a snapshot every SECONDS (default 1); without --times until Ctrl-C");
            sub->get_option("--times")->description("Take N snapshots (default 2)");
        }
        if (name == "kill") {
            sub->add_option("PID", s.pid, "The process to signal")
                ->required()
                ->check(whole_number(INT_MIN, INT_MAX))
                ->type_name("");
            sub->add_option("--signal", s.signal,
                            "A name (TERM, KILL, HUP, SIGUSR1, ...) or a number")
                ->type_name("SIGNAL")
                ->capture_default_str();
            kill_app = sub;
        }
        by_app[sub] = &cmd;
    }

    telvar_cli::serve_options serve_options;
    CLI::App* serve_app = telvar_cli::add_serve_command(app, serve_options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::string message = app.get_subcommands().empty() ? unknown_subcommand(app) : "";
        if (message.empty()) message = e.what();
        std::string help = "telvar --help";
        if (!app.get_subcommands().empty()) {
            help = "telvar " + app.get_subcommands().front()->get_name() + " --help";
        }
        std::fprintf(stderr, "telvar: %s (see '%s')\n", message.c_str(), help.c_str());
        return k_exit_usage;
    }

    CLI::App* chosen = app.get_subcommands().front();
    if (chosen == serve_app) return telvar_cli::run_serve(serve_options);
    const CLI::Option* filter = chosen->get_option_no_throw("--filter");
    s.filter_given = filter != nullptr && filter->count() > 0;
    const command& cmd = *by_app.at(chosen);
    if (chosen == kill_app && (app.count("--every") > 0 || app.count("--times") > 0)) {
        std::fprintf(stderr, "telvar: kill does not repeat: --every and --times do not apply\n");
        return k_exit_usage;
    }

    int status = 0;
    try {
        if (cmd.query) {
            status = run_query(cmd, s);
        } else if (chosen == kill_app) {
            status = run_kill(s);
        } else {
            status = run_history(s);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "telvar: %s\n", e.what());
        status = k_exit_failure;
    }
    telvar_cleanup();
    return status;
}
