// The one list of the command's subcommands: each query of the library's
// table of queries (queries.h) is one row, with its document's shape and its
// table columns, so that a new query is a new row there and here.
#pragma once

#include <vector>

#include "command.h"

namespace telvar_cli {

const std::vector<command>& commands();

}  // namespace telvar_cli
