/*
 * Builds the list of subcommands, each a row that ties a name, help texts and options to the work
 * behind them. Most rows take their call from the table of queries: option_of names an option
 * after the query's argument, and call_of later reads the value back under that same name, so the
 * two stay in step. The history and kill rows carry a run of their own instead, since they do more
 * than ask one query. The rows are built once, on the first call of commands(), and keep pointers
 * into the table of queries, which therefore has to outlive them.
 */
#include "commands.h"

#include <climits>
#include <deque>
#include <stdexcept>
#include <string>

#include "output.h"
#include "queries.h"
#include "run.h"
#include "serve/serve.h"
#include "signals.h"
#include "sockets.h"
#include "stop.h"
#include "telvar.h"
#include "top.h"

namespace telvar_cli {
namespace {

// INT_MAX in the type that whole() takes for its bounds. It caps values that are handed on as an
// int, such as a PID.
constexpr long long k_int_max = INT_MAX;
// The history subcommand takes this many snapshots unless told otherwise.
constexpr long long k_default_history_snapshots = 2;
// Seconds between two history snapshots when --every is not given; the help text of that option
// states the same number, so change both together.
constexpr double k_default_interval = 1.0;
// Seconds from telvar_init to the first history snapshot. Rates are measured over the time since
// an earlier reading, so a snapshot taken right after the start would have next to nothing to
// measure over.
constexpr double k_warmup = 0.25;
// The METRIC of history that stands for every logical CPU.
constexpr int k_cores = -1;

// Narrows without a check, so the caller has to pass a value that is already in range. The PID of
// kill is: its option is defined from INT_MIN to INT_MAX, and the parser checks values against
// their definitions.
int32_t as_int(long long value) { return static_cast<int32_t>(value); }

// The rows are views of the table of queries: a row's query, its
// arguments' ranges, defaults and words, and what "{}" means come from
// there; the help texts, shapes and columns are the command's own.
const query& table_query(const char* name) {
    // A name that is not in the table is a mistake in this program, not in the user's input, hence
    // logic_error and not usage_error. The rows look their queries up while the list is being
    // built, so a misspelt name there shows on the first call of commands(), whichever subcommand
    // was asked for. Only run_history looks its queries up later, when it runs.
    const query* q = find_query(name);
    if (q == nullptr) throw std::logic_error(std::string("no query ") + name + " in the table");
    return *q;
}

// Converts the words of a choice argument into the choices of an option, in the same order and
// with the same codes. The names are not copied: each choice points at the text in the table of
// queries.
std::vector<choice> choices_of(const argument& arg) {
    std::vector<choice> list;
    for (const word& w : arg.words) list.push_back({w.name, w.code});
    return list;
}

// Finds the word for a default, because the table holds the default as a code while an option
// definition wants it written as a user would type it. If several words share the code, the first
// one wins. A code without a word gives nullptr, which an option definition takes to mean that
// there is no default.
const char* name_of_code(const argument& arg, int64_t code) {
    for (const word& w : arg.words) {
        if (w.code == code) return w.name;
    }
    return nullptr;
}

// The option of one of the query's arguments, with the row's own help.
option_def option_of(const char* query_name, const char* arg_name, const char* placeholder,
                     const char* help, std::vector<choice> extra_words = {}) {
    // Both lookups throw logic_error when they find nothing, so a row can't be built with an
    // argument its query does not have.
    const argument* arg = find_argument(table_query(query_name), arg_name);
    if (arg == nullptr) throw std::logic_error(std::string("no argument ") + arg_name);
    // Option definitions keep their default as a C string.
    static std::deque<std::string> defaults;
    option_def def;
    // Whole numbers take their range from the query, and any other kind is built as a choice from
    // the query's words. The option's name comes from the query too, which is what lets call_of
    // find the value again.
    if (arg->kind == argument_kind::whole) {
        const char* fallback = nullptr;
        // The definition keeps only the pointer from c_str(), so the string has to stay where it
        // is for as long as the rows live. Adding to the end of a deque leaves its existing
        // elements in place; a vector could move them when it grows, and the pointers handed out
        // before would dangle. A required argument has no default and keeps nullptr.
        if (!arg->required) fallback = defaults.emplace_back(std::to_string(arg->fallback)).c_str();
        def = whole(arg->option, placeholder, arg->min, arg->max, fallback, help);
    } else {
        std::vector<choice> words = choices_of(*arg);
        // Words known to the command but not to the query go after the query's own. The history
        // row adds "cores" this way, and its run has to handle that code itself, because the query
        // knows nothing of it.
        words.insert(words.end(), extra_words.begin(), extra_words.end());
        // The default is looked up among the query's words only, so an extra word can never become
        // the default.
        def = one_of(arg->option, placeholder, std::move(words),
                     arg->required ? nullptr : name_of_code(*arg, arg->fallback), help);
    }
    return arg->required ? required(def) : def;
}

// The query's call with the values the options hold (a text's slot is 0:
// the row's filter is the library's setting, made by the run).
std::function<const char*(const parsed_args&)> call_of(const char* query_name) {
    // The query is looked up now, when the row is built, and the returned function keeps just a
    // pointer to it. The arguments are read on each call, so a repeated subcommand can use the
    // same function again and again.
    const query* q = &table_query(query_name);
    return [q](const parsed_args& a) {
        // The query gets its arguments by position, so this list needs one number for each
        // argument, in the table's order. That is why a text argument still fills its slot: for a
        // whole number 5, a text and a choice with code 2 the list is {5, 0, 2}. Without the 0,
        // the choice would slip into the place of the text. A row that uses call_of has to offer
        // an option for every whole and choice argument of its query, since the values are read by
        // those names.
        std::vector<int64_t> numbers;
        for (const argument& arg : q->arguments) {
            if (arg.kind == argument_kind::whole) {
                numbers.push_back(a.whole(arg.option));
            } else if (arg.kind == argument_kind::choice) {
                numbers.push_back(a.code(arg.option));
            } else {
                numbers.push_back(0);
            }
        }
        return q->call(numbers);
    };
}

// Tells whether the table says that "{}" from this query means the item was not found. The rows
// about a single process or its cgroup put the answer into empty_fails, which makes the command
// exit with 1 instead of printing an empty object as a success.
bool fails_empty(const char* query_name) {
    return table_query(query_name).empty == empty_answer::missing;
}

// Takes the snapshots that feed the history, then prints the series once.
// Sampling stops early, still printing, at SIGINT or SIGTERM.
int run_history(const command& cmd, const parsed_args& a) {
    const long long times = a.whole("--times");
    const double every = a.seconds("--every");
    // The number of snapshots depends on which options are there. With --times 5 it is 5, with or
    // without --every. With --every 1 alone it is LLONG_MAX, in effect endless, so that only a
    // stop signal ends the sampling. With neither it is 2. A given --times is at least 1, so
    // testing for a value above 0 is enough to recognise it.
    const long long snapshots =
        times > 0 ? times : (every > 0 ? LLONG_MAX : k_default_history_snapshots);
    // --times without --every still needs a pause between snapshots, so --times 20 alone samples
    // once a second.
    const double interval = every > 0 ? every : k_default_interval;
    // Comes before the first wait, so that Ctrl-C during the warm-up or between snapshots ends the
    // sampling and not the process, and the series collected so far still gets printed.
    catch_stop_signals();
    telvar_init();
    // A stop during the warm-up skips the loop altogether. The code below then still asks for the
    // series and prints it, though this command has taken no snapshot.
    if (wait_seconds(k_warmup)) {
        for (long long done = 0;;) {
            telvar_snapshot();
            // The count is tested before the wait, so there is no pause after the last snapshot:
            // --times 5 --every 2 takes five snapshots with four waits, about 8 seconds plus the
            // warm-up. A wait that is cut short by a stop signal returns false and ends the loop
            // as well.
            if (++done == snapshots || !wait_seconds(interval)) break;
        }
    }
    const int64_t count = a.whole("--count");
    const int metric = a.code("METRIC");
    // The code of "cores" is no metric of the history query, so it is caught here and sent to the
    // per-CPU query, which takes the count alone. No metric in the table may use the code -1, or
    // it would end up there too. The numbers in braces are positional and have to follow the order
    // of each query's arguments.
    const char* text = metric == k_cores ? table_query("cpu_core_history").call({count})
                                         : table_query("history").call({metric, count});
    print_document(cmd, a, text, true);
    return 0;
}

// Writes the signals as a JSON array of objects. The keys "signal" and "name" are the ones the
// columns of the kill row look for, so renaming one here means changing it there as well. The
// names go in without escaping and therefore must not contain quotes or backslashes.
std::string signal_list_json() {
    std::string doc = "[";
    for (const named_signal& s : signal_list()) {
        // The text starts as "[", one character long, so a longer text means that an object has
        // already been written and a comma is due. An empty list comes out as "[]".
        if (doc.size() > 1) doc += ",";
        doc += "{\"signal\":" + std::to_string(s.number) + ",\"name\":\"" + s.name + "\"}";
    }
    return doc + "]";
}

// Either lists the signals or sends one. All checks on the combination of options come before the
// send, so a command line that is refused here has not signalled anything.
int run_kill(const command& cmd, const parsed_args& a) {
    if (a.flag("--list")) {
        if (a.given("PID")) throw usage_error("kill --list takes no PID");
        print_document(cmd, a, signal_list_json().c_str(), true);
        return 0;
    }
    // The row can't mark PID as required, because --list is used without it. The check is made
    // here instead, after the --list case has returned.
    if (!a.given("PID")) {
        throw usage_error("kill needs PID: a whole number (or --list for the signal names)");
    }
    // options_of offers --table to the whole subcommand because the row has columns, but those
    // describe the signal list. The answer to a sent signal is a single object with nothing to lay
    // out in rows.
    if (a.flag("--table")) throw usage_error("--table goes with --list in kill");
    const int32_t pid = as_int(a.whole("PID"));
    const int32_t sig = a.code("--signal");
    // Asks whether --start-ticks was given and does not look at its value, since 0 is a legal
    // number of ticks. With it, the library is told which start time the process must have, so a
    // pid that has since passed to another process is not signalled. The option's range starts at
    // 0, so the cast to unsigned keeps the value.
    const int sent = a.given("--start-ticks")
                         ? telvar_signal_process(pid, static_cast<uint64_t>(a.whole("--start-ticks")), sig)
                         : telvar_kill_process(pid, sig);
    if (sent != 0) {
        const char* message = telvar_last_error();
        // The user should get a sentence in any case, so a generic one stands in when the library
        // left no text.
        if (message == nullptr || message[0] == '\0') message = "kill failed";
        throw failure(message);
    }
    // Goes through print_json and not print_document, because the row is declared as a list for
    // the sake of --list while this answer is one object. For pid 12345 and the default TERM it
    // reads {"pid":12345,"signal":15}.
    std::string doc = "{\"pid\":" + std::to_string(pid) + ",\"signal\":" + std::to_string(sig) + "}";
    print_json(doc.c_str(), a.flag("--pretty"));
    return 0;
}

// Shared by the rows whose query has an argument called "limit"; range and default still come from
// each query, and only the help text differs.
option_def limit_option(const char* query_name, const char* help) {
    return option_of(query_name, "limit", "N", help);
}

std::vector<command> build() {
    // Each column gives its heading, the key it reads from each object of the document, and the
    // unit that decides how the value is written. A key has to match the library's JSON exactly.
    const std::vector<column> process_columns = {
        {"PID", "pid", unit::number},          {"USER", "user", unit::text},
        {"STATUS", "status", unit::text},      {"CPU%", "cpu_percent", unit::percent},
        {"MEM", "memory_bytes", unit::bytes},  {"MEM%", "memory_percent", unit::percent},
        {"THREADS", "threads", unit::number},  {"READ", "read_bytes_sec", unit::rate},
        {"WRITE", "write_bytes_sec", unit::rate}, {"NAME", "name", unit::text},
        {"COMMAND", "command", unit::text},
    };
    // Designated initialisers must follow the order in which the fields are declared in command,
    // so a new field in a row goes where the struct has it. Fields left out keep their defaults:
    // one JSON object, repeatable with --every and --times. A row lists only its own options, and
    // options_of adds the shared ones. The history row turns repeats off because it defines
    // --every and --times itself with another meaning, and kill does so because sending a signal
    // is not something to repeat on a timer.
    std::vector<command> list = {
        {.name = "snapshot",
         .calls = "telvar_snapshot()",
         .description = "Everything at once: cpu, memory, disks, network, the 50 busiest "
                        "processes, gpu, battery and system",
         .examples = "  telvar snapshot --pretty\n  telvar snapshot --every 5 >> machine.jsonl\n",
         .warmup = true,
         .query = call_of("snapshot")},
        {.name = "cpu",
         .calls = "telvar_cpu()",
         .description =
             "CPU model, core and thread counts, total and per-CPU usage, frequency, temperature",
         .examples = "  telvar cpu --pretty\n  telvar cpu --every 1 --times 10\n",
         .warmup = true,
         .query = call_of("cpu")},
        {.name = "memory",
         .calls = "telvar_memory()",
         .description = "Memory and swap in bytes",
         .examples = "  telvar memory --pretty\n  telvar memory --human\n",
         .query = call_of("memory"),
         .human = {"total", "used", "available", "cached", "swap_total", "swap_used"}},
        {.name = "disks",
         .calls = "telvar_disks()",
         .description = "Mounted file systems with space and read/write rates",
         .examples = "  telvar disks --pretty\n  telvar disks --table\n  telvar disks --every 2\n",
         .output = shape::list,
         .warmup = true,
         .query = call_of("disks"),
         .table = {{"DEVICE", "name", unit::text},
                   {"MOUNT", "mount", unit::text},
                   {"FS", "fs", unit::text},
                   {"SIZE", "total", unit::bytes},
                   {"USED", "used", unit::bytes},
                   {"FREE", "free", unit::bytes},
                   {"READ", "read_bytes_sec", unit::rate},
                   {"WRITE", "write_bytes_sec", unit::rate}}},
        {.name = "network",
         .calls = "telvar_network()",
         .description = "Network interfaces with an IPv4 address, their rates and totals",
         .examples = "  telvar network --pretty\n  telvar network --table\n"
                     "  telvar network --every 1 --times 30\n",
         .output = shape::list,
         .warmup = true,
         .query = call_of("network"),
         .table = {{"NAME", "name", unit::text},
                   {"IP", "ip", unit::text},
                   {"DOWN", "down_bytes_sec", unit::rate},
                   {"UP", "up_bytes_sec", unit::rate},
                   {"RECEIVED", "total_recv", unit::bytes},
                   {"SENT", "total_sent", unit::bytes}}},
        {.name = "interfaces",
         .calls = "telvar_interfaces()",
         .description = "Every network interface: addresses, MAC, link state, MTU, speed, "
                        "packets, errors, drops and rates",
         .examples = "  telvar interfaces --pretty\n  telvar interfaces --table\n",
         .output = shape::list,
         .warmup = true,
         .query = call_of("interfaces"),
         .table = {{"NAME", "name", unit::text},
                   {"UP", "up", unit::text},
                   {"STATE", "operstate", unit::text},
                   {"MTU", "mtu", unit::number},
                   {"RX", "rx_bytes_sec", unit::rate},
                   {"TX", "tx_bytes_sec", unit::rate},
                   {"RECEIVED", "rx_bytes_total", unit::bytes},
                   {"SENT", "tx_bytes_total", unit::bytes},
                   {"MAC", "mac", unit::text},
                   {"IPV4", "ipv4", unit::addresses}}},
        {.name = "filesystems",
         .calls = "telvar_filesystems()",
         .description = "Every mounted file system with blocks, as df -a shows them, with inodes",
         .examples = "  telvar filesystems --pretty\n  telvar filesystems --table\n",
         .output = shape::list,
         .query = call_of("filesystems"),
         .table = {{"DEVICE", "device", unit::text},
                   {"FS", "fs", unit::text},
                   {"SIZE", "total", unit::bytes},
                   {"USED", "used", unit::bytes},
                   {"FREE", "free", unit::bytes},
                   {"USE%", "percent", unit::percent},
                   {"INODES%", "inodes_percent", unit::percent},
                   {"MOUNT", "mount", unit::text}}},
        {.name = "block-devices",
         .calls = "telvar_block_devices()",
         .description = "Every disk and partition: size, operations, bytes, busy time and "
                        "latency",
         .examples = "  telvar block-devices --pretty\n  telvar block-devices --table\n",
         .output = shape::list,
         .warmup = true,
         .query = call_of("block_devices"),
         .table = {{"NAME", "name", unit::text},
                   {"SIZE", "size_bytes", unit::bytes},
                   {"READ", "read_bytes_sec", unit::rate},
                   {"WRITE", "write_bytes_sec", unit::rate},
                   {"READS/s", "reads_sec", unit::number},
                   {"WRITES/s", "writes_sec", unit::number},
                   {"BUSY%", "busy_percent", unit::percent},
                   {"R_MS", "read_latency_ms", unit::number},
                   {"W_MS", "write_latency_ms", unit::number}}},
        {.name = "gpu",
         .calls = "telvar_gpu()",
         .description = "The GPU: name, usage, video memory, temperature, driver, power",
         .examples = "  telvar gpu --pretty\n",
         .query = call_of("gpu")},
        {.name = "battery",
         .calls = "telvar_battery()",
         .description = "The battery: charge, status, time remaining, power draw, health",
         .examples = "  telvar battery --pretty\n",
         .query = call_of("battery")},
        {.name = "system",
         .calls = "telvar_system()",
         .description = "Host name, OS, kernel, uptime, boot time, architecture",
         .examples = "  telvar system --pretty\n",
         .query = call_of("system")},
        {.name = "load",
         .calls = "telvar_load()",
         .description = "Load averages, tasks, the split of CPU time, context switches, "
                        "interrupts, forks, per-CPU frequency and pressure",
         .examples = "  telvar load --pretty\n  telvar load --every 5\n",
         .warmup = true,
         .query = call_of("load")},
        {.name = "memory-detail",
         .calls = "telvar_memory_detail()",
         .description = "Memory as free and vmstat see it: free, buffers, cache, shared, slab, "
                        "dirty, commit, swap and swap traffic",
         .examples = "  telvar memory-detail --pretty\n  telvar memory-detail --human\n",
         .warmup = true,
         .query = call_of("memory_detail"),
         .human = {"total", "available", "used", "free", "buffers", "cached", "shared", "slab",
                   "active", "inactive", "dirty", "writeback", "committed", "commit_limit",
                   "swap_total", "swap_used", "swap_free", "swap_in_bytes_total",
                   "swap_out_bytes_total"}},
        {.name = "sensors",
         .calls = "telvar_sensors()",
         .description = "Every temperature sensor and fan",
         .examples = "  telvar sensors --pretty\n",
         .query = call_of("sensors")},
        {.name = "processes",
         .calls = "telvar_processes(limit, sort)",
         .description = "The process list, filtered, sorted and cut short",
         .examples = "  telvar processes --limit 10\n"
                     "  telvar processes --sort memory --limit 5 --table\n"
                     "  telvar processes --filter ssh --sort pid\n",
         .output = shape::list,
         .warmup = true,
         .filters = true,
         .sorts = true,
         .options = {limit_option("processes", "At most N processes (0: all)"),
                     option_of("processes", "sort", "KEY",
                               "Order: cpu (busiest first), memory (largest first), pid or name")},
         .query = call_of("processes"),
         .table = process_columns},
        {.name = "tree",
         .calls = "telvar_process_tree(limit)",
         .description = "The processes as a forest of parents and children, busiest first",
         .examples = "  telvar tree --pretty\n  telvar tree --table\n"
                     "  telvar tree --filter bash --limit 3\n",
         .output = shape::tree,
         .warmup = true,
         .filters = true,
         .sorts = true,
         .options = {limit_option("process_tree", "At most N root processes (0: all)")},
         .query = call_of("process_tree"),
         .table = {{"PID", "pid", unit::number},
                   {"USER", "user", unit::text},
                   {"CPU%", "cpu_percent", unit::percent},
                   {"MEM", "memory_bytes", unit::bytes},
                   {"NAME", "name", unit::text},
                   {"COMMAND", "command", unit::text}}},
        {.name = "process",
         .calls = "telvar_process(pid)",
         .description = "Everything about one process: identity, owner, arguments, times, "
                        "memory, I/O, descriptors, cgroup",
         .examples = "  telvar process 1 --pretty\n  telvar process 12345 --every 1 --times 5\n",
         .warmup = true,
         .primes = true,
         .empty_fails = fails_empty("process"),
         .options = {option_of("process", "pid", "", "The process to describe")},
         .query = call_of("process")},
        {.name = "cgroup",
         .calls = "telvar_cgroup(pid)",
         .description = "The control group a process runs in: its limits, use and what the "
                        "process effectively has",
         .examples = "  telvar cgroup --pretty\n  telvar cgroup 12345 --pretty\n",
         .warmup = true,
         .primes = true,
         .empty_fails = fails_empty("cgroup"),
         .options = {option_of("cgroup", "pid", "",
                               "The process whose cgroup to show (0: this command's own)")},
         .query = call_of("cgroup")},
        {.name = "cgroups",
         .calls = "telvar_cgroups(limit, sort)",
         .description = "Every control group with its CPU share, memory, I/O and processes, "
                        "busiest first",
         .examples = "  telvar cgroups --limit 10 --table\n  telvar cgroups --sort memory\n",
         .output = shape::list,
         .warmup = true,
         .primes = true,
         .sorts = true,
         .options = {limit_option("cgroups", "At most N cgroups (0: all)"),
                     option_of("cgroups", "sort", "KEY",
                               "Order: cpu (busiest first), memory (largest first), io (busiest "
                               "first) or path")},
         .query = call_of("cgroups"),
         .table = {{"CPU%", "cpu_percent", unit::percent},
                   {"MEM", "memory_current", unit::bytes},
                   {"READ", "read_bytes_sec", unit::rate},
                   {"WRITE", "write_bytes_sec", unit::rate},
                   {"PIDS", "pids_current", unit::number},
                   {"PROCS", "processes", unit::number},
                   {"PATH", "path", unit::text}}},
        {.name = "connections",
         .calls = "telvar_connections()",
         .description = "Every TCP, UDP and UNIX socket with its state, addresses, queues and "
                        "the processes that hold it",
         .examples = "  telvar connections --table\n  telvar connections --listening --table\n"
                     "  telvar connections --pid 12345 --pretty\n",
         .output = shape::list,
         .options = {flag("--listening",
                          "Only listening sockets and those without a peer (as ss -l)"),
                     whole("--pid", "PID", 1, k_int_max, nullptr,
                           "Only the sockets process PID holds")},
         .query = call_of("connections"),
         .transform =
             [](const char* text, const parsed_args& a) {
                 // Passes 0 when --pid is not given. The option's range starts at 1, so 0 can't be
                 // confused with a process the user asked for. The filter works on the text of the
                 // finished document, before it is printed.
                 return filter_connections(text, a.flag("--listening"),
                                           a.given("--pid") ? a.whole("--pid") : 0);
             },
         .render = render_connections},
        {.name = "threads",
         .calls = "telvar_threads(pid)",
         .description = "Every thread of a process: state, CPU share and times, the CPU it "
                        "last ran on, nice and priority",
         .examples = "  telvar threads 12345 --table\n  telvar threads 12345 --every 1 --times 5\n",
         .warmup = true,
         .primes = true,
         .empty_fails = fails_empty("threads"),
         .options = {option_of("threads", "pid", "", "The process whose threads to list")},
         .query = call_of("threads"),
         .table = {{"TID", "tid", unit::number},
                   {"STATUS", "status", unit::text},
                   {"CPU%", "cpu_percent", unit::percent},
                   {"CPU", "last_cpu", unit::number},
                   {"NICE", "nice", unit::number},
                   {"PRI", "priority", unit::number},
                   {"NAME", "name", unit::text}},
         .rows = "threads"},
        {.name = "files",
         .calls = "telvar_open_files(pid)",
         .description = "Every open descriptor of a process: what it points at, position, "
                        "flags, and for a socket its connection",
         .examples = "  telvar files 12345 --table\n  telvar files 12345 --pretty\n",
         .empty_fails = fails_empty("open_files"),
         .options = {option_of("open_files", "pid", "", "The process whose descriptors to list")},
         .query = call_of("open_files"),
         .table = {{"FD", "fd", unit::number},
                   {"TYPE", "type", unit::text},
                   {"MODE", "mode", unit::text},
                   {"POS", "position", unit::number},
                   {"TARGET", "target", unit::text}},
         .rows = "files"},
        {.name = "metrics",
         .calls = "telvar_metrics(format)",
         .description = "The machine as a Prometheus metrics exposition (text, not JSON)",
         .examples = "  telvar metrics\n  telvar metrics --format openmetrics\n"
                     "  telvar metrics --names node\n",
         .output = shape::text,
         .options = {option_of("metrics", "format", "FORMAT",
                               "text: the Prometheus text format 0.0.4; openmetrics: OpenMetrics "
                               "1.0"),
                     option_of("metrics", "names", "NAMES",
                               "telvar: the families named telvar_*; node: named as the "
                               "Prometheus node exporter names them, where it has them")},
         .query = call_of("metrics")},
        {.name = "history",
         .calls = "telvar_history(metric, count), telvar_cpu_core_history(count) for cores",
         .description = "Recent values of one metric (or of every logical CPU) from snapshots "
                        "this command takes first",
         .examples = "  telvar history cpu                 two snapshots 1 s apart, then the series\n"
                     "  telvar history memory --every 0.5 --times 20\n"
                     "  telvar history cores --times 5 --count 3\n"
                     "  telvar history net-down --every 1  samples until Ctrl-C, then prints\n",
         .repeats = false,
         .options = {option_of("history", "metric", "",
                               "cpu, memory, net-down, net-up, disk-read, disk-write, gpu, "
                               "cpu-temp, or cores for every logical CPU",
                               {{"cores", k_cores}}),
                     option_of("history", "count", "N", "At most the N newest samples"),
                     seconds("--every",
                             "Take a snapshot every SECONDS (default 1); without --times until "
                             "Ctrl-C"),
                     whole("--times", "N", 1, k_int_max, nullptr, "Take N snapshots (default 2)")},
         .run = run_history},
        {.name = "kill",
         .calls = "telvar_kill_process(pid, signal), "
                  "telvar_signal_process(pid, start_ticks, signal) with --start-ticks",
         .description =
             "Sends a signal to a process; prints {\"pid\":PID,\"signal\":NUMBER} when sent",
         .examples = "  telvar kill 12345\n  telvar kill 12345 --signal KILL\n"
                     "  telvar kill -9 12345    (also -KILL, -SIGKILL, -s KILL, -n 9; -l lists)\n"
                     "  telvar kill 12345 --signal RTMIN+2\n"
                     "  telvar kill 12345 --start-ticks 157804\n  telvar kill --list --table\n",
         .output = shape::list,
         .repeats = false,
         .options = {whole("PID", "", INT_MIN, k_int_max, nullptr, "The process to signal"),
                     signal_option("--signal", "TERM",
                                   "A name (TERM, KILL, HUP, SIGUSR1, RTMIN+2, ...) or a number"),
                     whole("--start-ticks", "TICKS", 0, LLONG_MAX, nullptr,
                           "Only if the process still is the one that started at TICKS (the "
                           "start_ticks of 'telvar process PID'): a recycled pid is never hit"),
                     flag("--list", "Print the signal names and numbers instead")},
         .table = {{"SIGNAL", "signal", unit::number}, {"NAME", "name", unit::text}},
         .run = run_kill,
         .rewrite = kill_words},
    };
    // Subcommands kept in folders of their own (such as serve/) append
    // their row here: options as option_defs like the rows above, or
    // own_parser with a run that reads parsed_args::rest().
    list.push_back(serve_command());
    // Like the row above, this one is made by its own function and joins the end of the list,
    // after the rows written out here.
    list.push_back(top_command());
    return list;
}

}  // namespace

// The list is built on the first call and shared from then on, so references to its rows stay
// valid until the program ends. If build() throws, the static remains unset and the next call
// tries again. The strings that option_of keeps for defaults are created during the build, so at
// exit they are destroyed after the list that points at them.
const std::vector<command>& commands() {
    static const std::vector<command> list = build();
    return list;
}

}  // namespace telvar_cli
