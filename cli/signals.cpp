#include "signals.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

namespace telvar_cli {
namespace {

struct signal_name {
    const char* name;
    int number;
};

constexpr signal_name k_signals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"IOT", SIGIOT},       {"BUS", SIGBUS},
    {"FPE", SIGFPE},       {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2},     {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM},
    {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},     {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},
    {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"WINCH", SIGWINCH},   {"IO", SIGIO},     {"POLL", SIGPOLL},     {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};

}  // namespace

std::optional<int> parse_signal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text[0] >= '0' && text[0] <= '9') {
        errno = 0;
        char* end = nullptr;
        long value = std::strtol(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX) return std::nullopt;
        return static_cast<int>(value);
    }
    const char* name = text.c_str();
    if (strncasecmp(name, "SIG", 3) == 0) name += 3;
    for (const signal_name& s : k_signals) {
        if (strcasecmp(name, s.name) == 0) return s.number;
    }
    return std::nullopt;
}

}  // namespace telvar_cli
