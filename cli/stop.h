// Ending a repeated query cleanly: SIGINT and SIGTERM only raise a flag, and
// the waits between two queries wake up as soon as one arrives.
#pragma once

namespace telvar_cli {

// Catches SIGINT and SIGTERM from now on. Without it a signal ends the
// program the usual way.
void catch_stop_signals();

// True once SIGINT or SIGTERM arrived after catch_stop_signals().
bool stop_requested();

// Waits the given seconds; false when a stop signal arrived before or during
// the wait.
bool wait_seconds(double seconds);

}  // namespace telvar_cli
