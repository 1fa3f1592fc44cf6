// The command line: option definitions with their ranges and defaults,
// and a parser that reads them before or after the subcommand name and
// turns every mistake into one plain sentence.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace telvar_cli {

// Bad input; main prints the text as one line and exits with status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class value_kind { flag, whole, seconds, choice, text, signal };

struct choice {
    const char* name;
    int code;
};

// One option ("--limit") or positional argument ("PID") of a subcommand.
struct option_def {
    const char* name;
    value_kind kind;
    const char* placeholder;  // "N", "KEY"; unused for flags
    const char* help;
    const char* fallback;     // the default, written as a user would; nullptr: none
    long long min = 0;        // whole numbers
    long long max = 0;
    std::vector<choice> choices = {};
    bool required = false;    // positional arguments only

    bool positional() const { return name[0] != '-'; }
};

option_def flag(const char* name, const char* help);
option_def whole(const char* name, const char* placeholder, long long min, long long max,
                  const char* fallback, const char* help);
option_def seconds(const char* name, const char* help);
option_def one_of(const char* name, const char* placeholder, std::vector<choice> choices,
                   const char* fallback, const char* help);
option_def text(const char* name, const char* placeholder, const char* help);
option_def signal_option(const char* name, const char* fallback, const char* help);
option_def required(option_def def);

// What a value of the option may be, as a phrase: "a whole number from 1 to 9".
std::string accepts(const option_def& def);

// The values of one subcommand's options after parsing: those given, else
// their defaults, already checked against their definitions.
class parsed_args {
public:
    bool given(const std::string& name) const { return given_.count(name) > 0; }
    bool flag(const std::string& name) const { return given(name); }
    long long whole(const std::string& name) const;
    double seconds(const std::string& name) const;
    int code(const std::string& name) const;  // choices and signals
    const std::string& text(const std::string& name) const;
    void set(const std::string& name, const std::string& value) { values_[name] = value; }
    // The words after the name of a subcommand that reads its own arguments.
    const std::vector<std::string>& rest() const { return rest_; }

private:
    friend class command_line;
    std::map<std::string, std::string> values_;
    std::map<std::string, int> codes_;
    std::set<std::string> given_;
    std::vector<std::string> rest_;
};

// Turns other spellings of a subcommand's words into its own options
// (kill -9 into --signal=9) before they are read.
using word_rewrite = std::vector<std::string> (*)(const std::vector<std::string>& words);

struct subcommand_defs {
    std::string name;
    std::vector<option_def> options;
    bool own_parser = false;  // its words are handed over as they stand
    word_rewrite rewrite = nullptr;
};

// The candidate closest to word when it is a likely misspelling of it (a
// few letters apart), else "".
std::string closest(const std::string& word, const std::vector<std::string>& candidates);

// What the command line asks for.
struct request {
    enum class what { run, help, version } action = what::run;
    std::string subcommand;  // empty: none named (top-level help)
    parsed_args args;
};

// Reads argv against the subcommands' definitions. Options may stand
// before or after the subcommand name; throws usage_error on bad input.
class command_line {
public:
    explicit command_line(std::vector<subcommand_defs> subcommands)
        : subcommands_(std::move(subcommands)) {}
    request parse(std::vector<std::string> args) const;

private:
    const subcommand_defs* find(const std::string& name) const;
    const option_def* find_anywhere(const std::string& name) const;
    std::string owners_of(const std::string& option) const;
    std::string unknown_subcommand(const std::string& name) const;
    std::string unknown_option(const std::string& name, const subcommand_defs* sub) const;
    void take(const subcommand_defs& sub, const option_def& def, const std::string& value,
              parsed_args& out) const;

    std::vector<subcommand_defs> subcommands_;
};

}  // namespace telvar_cli
