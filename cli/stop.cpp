#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace telvar_cli {
namespace {

// The handler writes one byte into this pipe, so a wait that starts after the
// signal still sees it (no race between testing a flag and going to sleep).
int s_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t s_stopped = 0;

extern "C" void on_stop_signal(int) {
    int saved = errno;
    s_stopped = 1;
    if (s_stop_pipe[1] >= 0) {
        char byte = 1;
        ssize_t n = write(s_stop_pipe[1], &byte, 1);
        (void)n;  // a full pipe already holds a wake-up
    }
    errno = saved;
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

void catch_stop_signals() {
    // Close-on-exec: the GPU tool the library may start must not inherit it.
    if (s_stop_pipe[0] < 0 && pipe2(s_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        s_stop_pipe[0] = s_stop_pipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return s_stopped != 0; }

bool wait_seconds(double seconds) {
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        if (s_stopped) return false;
        double left = deadline - monotonic_seconds();
        if (left <= 0) return true;
        int timeout_ms = static_cast<int>(std::ceil(left * 1000.0));
        pollfd fd{s_stop_pipe[0], POLLIN, 0};
        // Without the pipe (signals not caught) this is a plain sleep.
        int n = poll(&fd, s_stop_pipe[0] >= 0 ? 1 : 0, timeout_ms);
        if (n < 0 && errno != EINTR) return !s_stopped;
    }
}

}  // namespace telvar_cli
