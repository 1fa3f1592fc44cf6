/*
 * Puts together the full option list of a subcommand: a copy of the row's own options, then the
 * output options its shape and switches call for. A row must not define an option that a switch
 * here also adds, or the name would stand in the list twice.
 */
#include "command.h"

#include <climits>

namespace telvar_cli {

std::vector<option_def> options_of(const command& cmd) {
    std::vector<option_def> out = cmd.options;
    if (cmd.output != shape::text) out.push_back(flag("--pretty", "Indent the JSON for a person"));
    if (cmd.repeats) {
        out.push_back(seconds(
            "--every", "Repeat every SECONDS, one document per line, until Ctrl-C or --times"));
        out.push_back(whole("--times", "N", 1, INT_MAX, nullptr,
                            "Stop after N documents (1 s apart without --every)"));
    }
    if (cmd.sorts) {
        out.push_back(flag("--reverse", "The opposite order (--limit then keeps the last N)"));
    }
    if (cmd.filters) {
        out.push_back(text("--filter", "TEXT",
                           "Only processes whose name or command line contains TEXT, ignoring "
                           "case; the command itself is left out"));
    }
    // A row with render lays out its table itself and may have no columns, so either one is
    // enough.
    if (!cmd.table.empty() || cmd.render) {
        out.push_back(flag("--table", "Print aligned columns with human units instead of JSON"));
    }
    if (!cmd.human.empty()) {
        out.push_back(flag("--human", "Print one line per key with sizes in human units"));
    }
    return out;
}

}  // namespace telvar_cli
