// telvar top: the machine live in a terminal, in the spirit of htop, built
// on the library's JSON queries and drawn with ncurses.
#pragma once

#include "command.h"

namespace telvar_cli {

// The subcommand's row: --interval, --ascii, and the screen's keys in its
// help.
command top_command();

}  // namespace telvar_cli
