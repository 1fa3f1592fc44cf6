// Running a query row: once or repeatedly, as JSON, a table or fields.
#pragma once

#include <string>

#include "command.h"

namespace telvar_cli {

// Runs the row's query once, or repeatedly with --every/--times, printing
// each document on its own line (a table or fields with --table/--human).
// A stop signal ends the loop between documents.
int run_query(const command& cmd, const parsed_args& args);

// Prints one JSON document of the row the way the options ask: as it
// stands (or indented with --pretty), as a table, or as fields. Tables of a
// repeated run after the first are set apart by an empty line.
void print_document(const command& cmd, const parsed_args& args, const char* json, bool first);

}  // namespace telvar_cli
