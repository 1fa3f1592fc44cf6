// One subcommand of the command as a row: its name, its arguments with
// defaults and ranges, the shape of its document and its table columns, and
// the query or run behind it. Subcommands kept in folders of their own (such
// as serve/) build their row from this type alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include "table.h"

namespace telvar_cli {

enum class shape {
    object,  // one JSON object (--human where the row names byte keys)
    list,    // an array of objects (--table)
    tree,    // an array of objects with "children" (--table, indented)
    text,    // text that is not JSON, printed as it stands (no --pretty)
};

struct command {
    const char* name;         // the library function without telvar_, '_' as '-'
    const char* calls;        // the library functions it calls, for the help
    const char* description;
    const char* examples;
    shape output = shape::object;
    bool repeats = true;      // takes --every and --times
    bool warmup = false;      // reports utilisations or rates
    bool primes = false;      // its rates start at its own first call, not at telvar_init
    bool empty_fails = false; // "{}" means the item was not found: exit 1 with the message
    bool filters = false;     // takes --filter and leaves its own process out
    bool sorts = false;       // a sorted list: takes --reverse
    std::vector<option_def> options = {};  // its own arguments, beyond the output options
    std::function<const char*(const parsed_args&)> query = nullptr;  // a JSON query ...
    std::vector<column> table = {};                        // its --table columns
    std::vector<std::string> human = {};                   // its keys in bytes, for --human
    const char* rows = nullptr;  // --table lists the array under this key of an object
    // Rewrites the document before it is printed (the row's own filters).
    std::function<std::string(const char*, const parsed_args&)> transform = nullptr;
    // A --table laid out by the row itself from the document's text, instead
    // of by columns.
    std::function<std::string(const char*)> render = nullptr;
    // ... or a run of its own, returning the exit status.
    std::function<int(const command&, const parsed_args&)> run = nullptr;
    // A subcommand with a parser of its own (such as one built on another
    // argument library) gets its words in parsed_args::rest(), --help
    // included; its options must follow its name.
    bool own_parser = false;
    // Other spellings of its words turned into its options first.
    word_rewrite rewrite = nullptr;
};

// The row's own options and the output options it takes (--pretty, --every,
// --times, --table, --human, --filter).
std::vector<option_def> options_of(const command& cmd);

}  // namespace telvar_cli
