// Signal names and numbers as the kill subcommand accepts and lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace telvar_cli {

struct named_signal {
    int number;
    std::string name;  // without "SIG": "TERM", "RTMIN+3", "RTMAX"
};

// Every signal by number from 1 up to the highest real-time signal, each with
// the name kill(1) lists for it; the real-time ones count up from RTMIN over
// the lower half and down from RTMAX over the upper half. Numbers the C
// library keeps for itself (between SYS and RTMIN) have no name and are left
// out.
const std::vector<named_signal>& signal_list();

// "TERM", "sigterm", "SIGKILL", "RTMIN", "RTMIN+2", "SIGRTMAX-1", or a
// number from 1 to the highest real-time signal; nothing for anything else.
// 0 is refused: the library would send SIGTERM in its place, which is not
// what someone who asks for the existence probe of kill(1) expects.
std::optional<int> parse_signal(const std::string& text);

// kill(1)'s spellings among the words after "kill", as the subcommand's own
// options: -9, -KILL and -SIGKILL as --signal=..., -s SIGNAL and -n NUMBER as
// --signal SIGNAL, -l as --list, -L as --list --table. Other words stay.
std::vector<std::string> kill_words(const std::vector<std::string>& words);

// The highest signal number kill accepts.
int highest_signal();

}  // namespace telvar_cli
