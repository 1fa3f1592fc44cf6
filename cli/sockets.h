// The connections subcommand's filters and its table laid out as ss lays
// out its own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace telvar_cli {

// The sockets of a telvar_connections document that are listening (ss -l:
// LISTEN, and UNCONN for sockets without a peer) when listening is set, and
// held by pid when pid > 0; the others left out.
std::string filter_connections(const char* json, bool listening, long long pid);

// Netid, State, Recv-Q, Send-Q, Local Address:Port, Peer Address:Port and
// Process, aligned as ss aligns them, from the text of a telvar_connections
// document (read as it is parsed, without building it: a machine may hold
// hundreds of thousands of sockets).
std::string render_connections(const char* json);

}  // namespace telvar_cli
