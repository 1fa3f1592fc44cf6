// Signal names and numbers as the kill subcommand accepts them.
#pragma once

#include <optional>
#include <string>

namespace telvar_cli {

// "TERM", "sigterm", "SIGKILL" or a number from 1 up; nothing for anything
// else. 0 is refused: the library would send SIGTERM in its place, which is
// not what someone who asks for the existence probe of kill(1) expects.
std::optional<int> parse_signal(const std::string& text);

}  // namespace telvar_cli
