/*
 * Turns the words of a telvar command line into a request, checked against a table of subcommands
 * and their options, and words the complaint where they do not fit. The work runs in two walks in
 * parse: the first finds the subcommand, the second hands each value to take, which checks it and
 * stores it as text, plus a code for choices and signals. Defaults pass through take last. Misuse
 * leaves as a usage_error, with a suggestion where a known name is close. Callers then read the
 * result through the parsed_args getters, which convert the stored text again.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "signals.h"

namespace telvar_cli {
namespace {

// The whole text must be a decimal number: "12x" fails because end stops at the x, and a number
// too large for long long fails through errno, which is cleared first because strtoll does not
// reset it. value is written even when the result is false, so callers must look at the result.
bool parse_whole(const std::string& text, long long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// strtod also reads "inf" and "nan", so isfinite has to turn them away. The limits, above 0 and up
// to 1e6, are repeated in words in accepts and must change together with it.
bool parse_seconds(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value) && value > 0 && value <= 1e6;
}

// "-5" is a value (a negative number), "--x" and "-x" are options.
bool looks_like_option(const std::string& arg) {
    // A lone "-" is a value too, because of the size check. "-.5" counts as an option, since the
    // character after the dash is not a digit.
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Without a "=", find gives npos and substr returns the whole word, so "--x=3" and "--x" both
// yield "--x".
std::string option_name(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// Puts last before the final word and commas between the others: one word stays "a", two give "a
// or b", three give "a, b or c".
std::string join(const std::vector<std::string>& words, const char* last) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
        out += words[i];
    }
    return out;
}

// Edits (insert, delete, change, swap two neighbours) from a to b.
size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] holds the edits that turn the first i characters of a into the first j of b. Row 0
    // and column 0 are pure inserts and deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // The last two characters are the same pair in reverse order, so one swap replaces two
            // changes. From "ab" to "ba" the three basic edits give 2, while d[0][0] + 1 gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string near = closest(word, candidates);
    return near.empty() ? "" : "; did you mean '" + near + "'?";
}

}  // namespace

std::string closest(const std::string& word, const std::vector<std::string>& candidates) {
    // Short words allow one slip, longer ones two.
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    std::string best;
    // Starting one above the limit means a candidate has to be within allowed to be taken at all;
    // otherwise best stays empty, which suggestion reads as nothing to offer. The strict
    // comparison below keeps the earliest candidate on a tie.
    size_t best_distance = allowed + 1;
    for (const std::string& c : candidates) {
        const size_t d = distance(word, c);
        if (d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

option_def flag(const char* name, const char* help) {
    return {name, value_kind::flag, "", help, nullptr};
}

// fallback is written as the user would type it, because parse sends it through take like any
// other value. It must therefore lie within min and max, or parse throws a usage_error when the
// option is left out; nullptr means no default.
option_def whole(const char* name, const char* placeholder, long long min, long long max,
                  const char* fallback, const char* help) {
    option_def def{name, value_kind::whole, placeholder, help, fallback};
    def.min = min;
    def.max = max;
    return def;
}

option_def seconds(const char* name, const char* help) {
    return {name, value_kind::seconds, "SECONDS", help, nullptr};
}

// A fallback has to be the name of one of the choices, not its code, since take matches it by
// name.
option_def one_of(const char* name, const char* placeholder, std::vector<choice> choices,
                   const char* fallback, const char* help) {
    option_def def{name, value_kind::choice, placeholder, help, fallback};
    def.choices = std::move(choices);
    return def;
}

option_def text(const char* name, const char* placeholder, const char* help) {
    return {name, value_kind::text, placeholder, help, nullptr};
}

option_def signal_option(const char* name, const char* fallback, const char* help) {
    return {name, value_kind::signal, "SIGNAL", help, fallback};
}

// Works on its own copy, so it can wrap the result of any of the builders above. parse consults
// the mark for positionals that were left out.
option_def required(option_def def) {
    def.required = true;
    return def;
}

// The phrases must read well after "takes" and after a colon, since the error messages in parse
// and take put them in both places.
std::string accepts(const option_def& def) {
    switch (def.kind) {
    case value_kind::flag:
        return "no value";
    case value_kind::whole:
        return "a whole number from " + std::to_string(def.min) + " to " +
               std::to_string(def.max);
    case value_kind::seconds:
        return "a number of seconds above 0 and at most 1000000";
    case value_kind::choice: {
        std::vector<std::string> names;
        for (const choice& c : def.choices) names.push_back(c.name);
        return "one of " + join(names, "or");
    }
    case value_kind::text:
        return "a text";
    case value_kind::signal:
        return "a signal name such as TERM, KILL or RTMIN+1, or a number from 1 to " +
               std::to_string(highest_signal()) + " (see 'telvar kill --list')";
    }
    return {};
}

// Converts the stored text again. take has already checked it for a whole-number option, so the
// result of parse_whole can be ignored. An option with neither a value nor a default gives 0.
long long parsed_args::whole(const std::string& name) const {
    auto it = values_.find(name);
    long long value = 0;
    if (it != values_.end()) parse_whole(it->second, value);
    return value;
}

double parsed_args::seconds(const std::string& name) const {
    auto it = values_.find(name);
    double value = 0;
    if (it != values_.end()) parse_seconds(it->second, value);
    return value;
}

// A missing name gives 0, which looks the same as a choice whose code is 0.
int parsed_args::code(const std::string& name) const {
    auto it = codes_.find(name);
    return it == codes_.end() ? 0 : it->second;
}

// Returns a reference, so a missing name needs a string that outlives the call; hence the static
// one. Other references point into values_ and last no longer than this object.
const std::string& parsed_args::text(const std::string& name) const {
    static const std::string none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

// The pointer leads into subcommands_ itself, not to a copy. unknown_option depends on this, as it
// recognises its subcommand by address.
const subcommand_defs* command_line::find(const std::string& name) const {
    for (const subcommand_defs& sub : subcommands_) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

// Returns the first definition of that name in table order. parse uses it before the subcommand is
// known to tell whether the next word is a value, so options that share a name should agree on
// whether they take one.
const option_def* command_line::find_anywhere(const std::string& name) const {
    for (const subcommand_defs& sub : subcommands_) {
        for (const option_def& def : sub.options) {
            if (!def.positional() && name == def.name) return &def;
        }
    }
    return nullptr;
}

std::string command_line::unknown_subcommand(const std::string& name) const {
    std::vector<std::string> names;
    for (const subcommand_defs& sub : subcommands_) names.push_back(sub.name);
    // parse handles "help" ahead of the table, so it is added by hand to be suggested for a typo
    // such as "hlep".
    names.push_back("help");
    return "unknown subcommand '" + name + "'" + suggestion(name, names) +
           " (see 'telvar --help')";
}

std::string command_line::unknown_option(const std::string& name,
                                         const subcommand_defs* sub) const {
    std::vector<std::string> names = {"--help", "--version"};
    for (const subcommand_defs& s : subcommands_) {
        if (sub != nullptr && &s != sub) continue;
        for (const option_def& def : s.options) {
            if (!def.positional()) names.push_back(def.name);
        }
    }
    const std::string see = sub ? "telvar " + sub->name + " --help" : "telvar --help";
    return "unknown option '" + name + "'" + suggestion(name, names) + " (see '" + see + "')";
}

std::string command_line::owners_of(const std::string& option) const {
    std::vector<std::string> owners;
    for (const subcommand_defs& sub : subcommands_) {
        for (const option_def& def : sub.options) {
            if (option == def.name) owners.push_back(sub.name);
        }
    }
    return join(owners, "and");
}

// Checks one value, typed or default, and records it. Flags that are typed do not come here; parse
// marks them itself. A code may be stored before the check is over, but a failure throws and
// parse's request is dropped with it.
void command_line::take(const subcommand_defs& sub, const option_def& def,
                        const std::string& value, parsed_args& out) const {
    const std::string name = def.name;
    if (out.given(name)) {
        throw usage_error(name + " is given twice; give it once: " + accepts(def));
    }
    bool good = true;
    long long number = 0;
    double secs = 0;
    switch (def.kind) {
    case value_kind::flag:
    case value_kind::text:
        break;
    case value_kind::whole:
        good = parse_whole(value, number) && number >= def.min && number <= def.max;
        break;
    case value_kind::seconds:
        good = parse_seconds(value, secs);
        break;
    case value_kind::choice:
        good = false;
        for (const choice& c : def.choices) {
            if (value == c.name) {
                out.codes_[name] = c.code;
                good = true;
            }
        }
        break;
    case value_kind::signal:
        if (auto sig = parse_signal(value)) {
            out.codes_[name] = *sig;
        } else {
            good = false;
        }
        break;
    }
    if (!good) {
        const std::string who = def.positional() ? sub.name + " " + name : name;
        throw usage_error(who + " takes " + accepts(def) + ", not '" + value + "'");
    }
    out.values_[name] = value;
}

request command_line::parse(std::vector<std::string> args) const {
    request req;
    // "telvar help [SUBCOMMAND]" is "telvar [SUBCOMMAND] --help".
    if (!args.empty() && args[0] == "help") {
        req.action = request::what::help;
        if (args.size() > 2) throw usage_error("help takes at most one SUBCOMMAND");
        if (args.size() == 2) {
            if (find(args[1]) == nullptr) throw usage_error(unknown_subcommand(args[1]));
            req.subcommand = args[1];
        }
        return req;
    }
    // First find the subcommand: the first word that is not an option or
    // an option's value.
    size_t sub_at = args.size();
    // These are looked for among all words before anything else, so that a request for help still
    // works when other words are wrong.
    bool help = false, version = false;
    for (const std::string& arg : args) {
        help = help || is_help(arg);
        version = version || arg == "--version";
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (looks_like_option(arg)) {
            if (is_help(arg) || arg == "--version") continue;
            const option_def* def = find_anywhere(option_name(arg));
            if (def == nullptr) {
                if (help || version) continue;
                throw usage_error(unknown_option(option_name(arg), nullptr));
            }
            // Steps over the value in the next word, so in "--x 5 NAME" the 5 is not mistaken for
            // the subcommand. With "--x=5" there is nothing to skip.
            if (def && def->kind != value_kind::flag && arg.find('=') == std::string::npos) ++i;
            continue;
        }
        if (find(arg) == nullptr) {
            // With help or version asked for, an unknown word ends the search and leaves the
            // subcommand empty.
            if (help || version) break;
            throw usage_error(unknown_subcommand(arg));
        }
        sub_at = i;
        break;
    }
    // The rewrite gets just the words after the subcommand; those before it stay as they are. It
    // may bring in a help option of its own, so help is worked out again.
    if (sub_at < args.size() && find(args[sub_at])->rewrite != nullptr) {
        std::vector<std::string> tail(args.begin() + static_cast<long>(sub_at) + 1, args.end());
        tail = find(args[sub_at])->rewrite(tail);
        args.resize(sub_at + 1);
        args.insert(args.end(), tail.begin(), tail.end());
        help = help || std::any_of(tail.begin(), tail.end(), is_help);
    }
    if (sub_at < args.size()) req.subcommand = args[sub_at];
    // This comes before the help and version answers, so a subcommand with its own parser receives
    // those options in rest_ as well. Its name must be the first word, because rest_ is everything
    // after it.
    if (sub_at < args.size() && find(req.subcommand)->own_parser) {
        if (sub_at > 0) {
            throw usage_error("the options of " + req.subcommand + " stand after its name");
        }
        req.args.rest_.assign(args.begin() + 1, args.end());
        return req;
    }
    if (help) {
        req.action = request::what::help;
        return req;
    }
    if (version) {
        req.action = request::what::version;
        return req;
    }
    if (req.subcommand.empty()) {
        std::vector<std::string> names;
        for (const subcommand_defs& s : subcommands_) names.push_back(s.name);
        throw usage_error("a subcommand is required: one of " + join(names, "or") +
                          " (see 'telvar --help')");
    }

    const subcommand_defs& sub = *find(req.subcommand);
    std::vector<const option_def*> positionals;
    for (const option_def& def : sub.options) {
        if (def.positional()) positionals.push_back(&def);
    }
    size_t next_positional = 0;
    // Starts at 0 again, since options may stand before the subcommand as well as after it.
    for (size_t i = 0; i < args.size(); ++i) {
        if (i == sub_at) continue;
        const std::string& arg = args[i];
        if (!looks_like_option(arg)) {
            if (next_positional == positionals.size()) {
                throw usage_error("unexpected argument '" + arg + "': " + sub.name +
                                  (positionals.empty() ? " takes no arguments"
                                                       : " takes only " +
                                                             std::string(positionals[0]->name)));
            }
            take(sub, *positionals[next_positional++], arg, req.args);
            continue;
        }
        const std::string name = option_name(arg);
        const option_def* def = nullptr;
        for (const option_def& s : sub.options) {
            if (!s.positional() && name == s.name) def = &s;
        }
        if (def == nullptr) {
            if (find_anywhere(name) != nullptr) {
                throw usage_error(name + " does not apply to " + sub.name +
                                  "; it is an option of " + owners_of(name));
            }
            throw usage_error(unknown_option(name, &sub));
        }
        const bool inline_value = arg.find('=') != std::string::npos;
        if (def->kind == value_kind::flag) {
            if (inline_value) throw usage_error(name + " takes no value");
            // Repeating a flag is harmless, as it bypasses the "given twice" check in take.
            req.args.given_.insert(name);
            continue;
        }
        std::string value;
        if (inline_value) {
            // Cuts at the first "=", so "--x=a=b" gives "a=b". This form also allows a value that
            // starts with a dash, which the separate form refuses.
            value = arg.substr(arg.find('=') + 1);
        } else if (i + 1 < args.size() && i + 1 != sub_at && !looks_like_option(args[i + 1])) {
            value = args[++i];
        } else {
            throw usage_error(name + " needs a value: " + accepts(*def));
        }
        take(sub, *def, value, req.args);
        // Marked after take, which refuses a name already given.
        req.args.given_.insert(name);
    }
    for (size_t p = 0; p < positionals.size(); ++p) {
        // Positionals are filled in order, so those below next_positional have a value and the
        // rest do not.
        if (p < next_positional) {
            req.args.given_.insert(positionals[p]->name);
        } else if (positionals[p]->required) {
            throw usage_error(sub.name + " needs " + positionals[p]->name + ": " +
                              accepts(*positionals[p]));
        }
    }
    // Defaults for what was not given.
    for (const option_def& def : sub.options) {
        if (def.fallback == nullptr || req.args.given(def.name)) continue;
        // Defaults get the same check and the same code as typed values, but are not added to
        // given_, which keeps them apart from what the user wrote.
        take(sub, def, def.fallback, req.args);
    }
    return req;
}

}  // namespace telvar_cli
