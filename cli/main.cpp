// telvar: prints what the library measures as JSON, once or repeatedly.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "run.h"
#include "telvar.h"

#ifndef TELVAR_VERSION
#error "TELVAR_VERSION must be defined by the build"
#endif

namespace {

using namespace telvar_cli;

// A command line that cannot be used exits with 2 and a failure while running with 1, so a script
// can tell them apart; a row with a run of its own may return other values.
constexpr int k_exit_usage = 2;
constexpr int k_exit_failure = 1;

const char* const k_footer =
    "Every subcommand prints compact JSON on one line (--pretty: indented);\n"
    "--table prints the list-shaped ones as aligned columns instead.\n"
    "Options may stand before or after the subcommand.\n\n"
    "Examples:\n"
    "  telvar snapshot --pretty\n"
    "  telvar cpu --every 1 --times 5\n"
    "  telvar processes --sort memory --limit 10 --table\n"
    "  telvar history cpu --every 0.5 --times 10\n"
    "  telvar kill 12345 --signal TERM\n\n"
    "Run 'telvar help SUBCOMMAND' (or 'telvar SUBCOMMAND --help') for the options of one\n"
    "subcommand.\n";

// Rows of "  name  text", names padded to one width.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The longest first column decides where the second starts: with "--help" (6) and "--version"
    // (9) the width is 9, so the texts follow after 5 and 2 spaces. Being the maximum, it also
    // keeps the unsigned subtraction below from wrapping.
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string out;
    for (const auto& row : rows) {
        out += "  " + row.first + std::string(width - row.first.size() + 2, ' ') + row.second +
               "\n";
    }
    return out;
}

std::string top_help() {
    std::vector<std::pair<std::string, std::string>> subs;
    for (const command& cmd : commands()) subs.emplace_back(cmd.name, cmd.description);
    return "telvar " TELVAR_VERSION ": measures this machine and prints JSON\n"
           "Usage: telvar SUBCOMMAND [OPTIONS]\n\nSubcommands:\n" +
           two_columns(subs) + "\nOptions:\n" +
           two_columns({{"--help", "Print this help, or a subcommand's with its name"},
                        {"--version", "Print the version"}}) +
           "\n" + k_footer;
}

std::string option_help(const option_def& def) {
    std::string text = def.help;
    if (def.fallback != nullptr) text += std::string(" (default ") + def.fallback + ")";
    return text;
}

// Splits what options_of gives into positional arguments, which also go into the usage line in
// their order, and options, which that line sums up as [OPTIONS].
std::string sub_help(const command& cmd) {
    std::vector<std::pair<std::string, std::string>> arguments, options;
    std::string usage = std::string("Usage: telvar ") + cmd.name;
    for (const option_def& def : options_of(cmd)) {
        if (def.positional()) {
            usage += def.required ? std::string(" ") + def.name : std::string(" [") + def.name + "]";
            arguments.emplace_back(def.name, option_help(def));
        } else {
            std::string name = def.name;
            if (def.kind != value_kind::flag) name += std::string(" ") + def.placeholder;
            options.emplace_back(name, option_help(def));
        }
    }
    // Added by hand after the loop, so it ends the list and the options are never empty; only the
    // arguments need a check before their heading.
    options.emplace_back("--help", "Print this help");
    std::string out = std::string(cmd.description) + "\n" + usage + " [OPTIONS]\n" +
                      "Library call: " + cmd.calls + "\n";
    if (!arguments.empty()) out += "\nArguments:\n" + two_columns(arguments);
    out += "\nOptions:\n" + two_columns(options);
    out += std::string("\nExamples:\n") + cmd.examples;
    return out;
}

// The pointer leads into the vector that commands() returns by reference, so it holds as long as
// that vector is unchanged. Null when no row has exactly this name.
const command* find_command(const std::string& name) {
    for (const command& cmd : commands()) {
        if (name == cmd.name) return &cmd;
    }
    return nullptr;
}

request parse(int argc, char** argv) {
    std::vector<subcommand_defs> defs;
    for (const command& cmd : commands()) {
        defs.push_back({cmd.name, options_of(cmd), cmd.own_parser, cmd.rewrite});
    }
    return command_line(std::move(defs)).parse(std::vector<std::string>(argv + 1, argv + argc));
}

// Combinations that each option alone allows but not together.
void check_combinations(const parsed_args& args) {
    const bool people = args.flag("--table") || args.flag("--human");
    if (people && args.flag("--pretty")) {
        throw usage_error("--pretty indents JSON and does not go with --table or --human");
    }
}

int run(const command& cmd, const parsed_args& args) {
    check_combinations(args);
    return cmd.run ? cmd.run(cmd, args) : run_query(cmd, args);
}

}  // namespace

int main(int argc, char** argv) {
    request req;
    try {
        req = parse(argc, argv);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "telvar: %s\n", e.what());
        return k_exit_usage;
    }
    const command* cmd = find_command(req.subcommand);
    try {
        if (req.action == request::what::version) {
            // print_text throws when standard output cannot be written, so even these short paths
            // need the try block.
            print_text("telvar " TELVAR_VERSION "\n");
            return 0;
        }
        if (req.action == request::what::help) {
            print_text(cmd ? sub_help(*cmd) : top_help());
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "telvar: %s\n", e.what());
        return k_exit_failure;
    }

    int status = 0;
    try {
        // The request is neither version nor help here, so it must name a row: the pointer is used
        // without a test and relies on the parser having refused other names.
        status = run(*cmd, req.args);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "telvar: %s\n", e.what());
        // Misuse that shows only after parsing, such as --pretty with --table, still counts as
        // usage.
        status = k_exit_usage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "telvar: %s\n", e.what());
        status = k_exit_failure;
    }
    // Reached after a caught failure too, since the handlers set status instead of returning; the
    // returns above come before run_query could have called telvar_init.
    telvar_cleanup();
    return status;
}
