// Library functions the server calls that other work brings into the
// header. Each switch below is flipped to 1 once its function is declared in
// telvar.h; until then the route answers 503 with a message saying so.
#pragma once

// telvar_metrics(int32_t format): the /metrics exposition.
#define TELVAR_SERVE_HAS_METRICS 1
// telvar_signal_process(pid, start_ticks, sig): POST /api/signal.
#define TELVAR_SERVE_HAS_SIGNAL_PROCESS 1
