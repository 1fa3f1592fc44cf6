/*
 * Maps signal names and numbers to each other, and rewrites kill(1)'s short spellings into the
 * subcommand's long options. Two constant tables hold the fixed names; the real-time names are
 * worked out at run time, because SIGRTMIN and SIGRTMAX are not compile-time constants in glibc.
 * kill_words asks parse_signal whether a dash word is a signal, and parse_signal tries a number,
 * then the tables, then the real-time forms. A word that fits none of these yields nothing, or is
 * passed on unchanged.
 */
#include "signals.h"

#include <strings.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace telvar_cli {
namespace {

struct fixed_name {
    const char* name;
    int number;
};

// IOT and POLL are other names of ABRT and IO: accepted, listed once.
constexpr fixed_name k_signals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"BUS", SIGBUS},       {"FPE", SIGFPE},
    {"KILL", SIGKILL},     {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},     {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE},     {"ALRM", SIGALRM}, {"TERM", SIGTERM},     {"STKFLT", SIGSTKFLT},
    {"CHLD", SIGCHLD},     {"CONT", SIGCONT}, {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU}, {"URG", SIGURG},       {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},         {"PWR", SIGPWR},   {"SYS", SIGSYS},
};
constexpr fixed_name k_other_names[] = {{"IOT", SIGIOT}, {"POLL", SIGPOLL}};

// A whole number of decimal digits only, at most max; nothing otherwise.
std::optional<int> parse_count(const char* text, int max) {
    // strtol would skip leading blanks and take a sign, so the first character must be a digit.
    // This also turns away the empty rest of "RTMIN+".
    if (*text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Refuses "9x" and values too big for long. No sign gets this far, so the value is between 0
    // and max and the cast loses nothing.
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return static_cast<int>(value);
}

// RTMIN, RTMIN+N and RTMAX-N, inside the real-time range.
std::optional<int> parse_realtime(const char* name) {
    // With the usual glibc range of 34 to 64 the span is 30: RTMIN+30 gives 64, and RTMIN+31 is
    // refused.
    const int span = SIGRTMAX - SIGRTMIN;
    if (strncasecmp(name, "RTMIN", 5) == 0) {
        if (name[5] == '\0') return SIGRTMIN;
        if (name[5] != '+') return std::nullopt;
        auto n = parse_count(name + 6, span);
        return n ? std::optional<int>(SIGRTMIN + *n) : std::nullopt;
    }
    if (strncasecmp(name, "RTMAX", 5) == 0) {
        if (name[5] == '\0') return SIGRTMAX;
        if (name[5] != '-') return std::nullopt;
        auto n = parse_count(name + 6, span);
        return n ? std::optional<int>(SIGRTMAX - *n) : std::nullopt;
    }
    return std::nullopt;
}

std::string realtime_name(int number) {
    // With a range of 34 to 64 the middle is 49, so 49 is RTMIN+15 and 50 is RTMAX-14.
    const int middle = SIGRTMIN + (SIGRTMAX - SIGRTMIN) / 2;
    if (number == SIGRTMIN) return "RTMIN";
    if (number == SIGRTMAX) return "RTMAX";
    if (number <= middle) return "RTMIN+" + std::to_string(number - SIGRTMIN);
    return "RTMAX-" + std::to_string(SIGRTMAX - number);
}

}  // namespace

int highest_signal() { return SIGRTMAX; }

std::vector<std::string> kill_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    bool options = true;  // until "--": after it every word is a PID
    for (const std::string& word : words) {
        // The value of an option stands as it is: --start-ticks -1 is refused
        // as a value, not read as a signal.
        const bool value = !out.empty() && (out.back() == "--signal" || out.back() == "--start-ticks");
        // The value test looks at the words already rewritten, so what follows -s is covered too:
        // by then -s has become --signal.
        if (!options || value || word.size() < 2 || word[0] != '-' || word[1] == '-') {
            if (word == "--") {
                options = false;
                continue;
            }
            out.push_back(word);
            continue;
        }
        if (word == "-s" || word == "-n") {
            out.push_back("--signal");
        } else if (word == "-l") {
            out.push_back("--list");
        } else if (word == "-L") {
            out.push_back("--list");
            out.push_back("--table");
        } else if (word != "-h" && parse_signal(word.substr(1))) {
            // Joined with "=" so that the value test above, which looks for a bare --signal, does
            // not take the next word for this option's value.
            out.push_back("--signal=" + word.substr(1));
        } else {
            out.push_back(word);
        }
    }
    return out;
}

const std::vector<named_signal>& signal_list() {
    // Built once, on the first call, and kept until the program ends, so the reference stays good.
    // The fixed names come out in the order of k_signals.
    static const std::vector<named_signal> list = [] {
        std::vector<named_signal> out;
        for (const fixed_name& s : k_signals) out.push_back({s.number, s.name});
        for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) out.push_back({n, realtime_name(n)});
        return out;
    }();
    return list;
}

std::optional<int> parse_signal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text[0] >= '0' && text[0] <= '9') {
        auto n = parse_count(text.c_str(), highest_signal());
        if (!n || *n < 1) return std::nullopt;
        return n;
    }
    const char* name = text.c_str();
    // "SIGRTMIN+2" goes on as "RTMIN+2". "SIG" alone leaves an empty name, which matches nothing
    // below.
    if (strncasecmp(name, "SIG", 3) == 0) name += 3;
    for (const fixed_name& s : k_signals) {
        if (strcasecmp(name, s.name) == 0) return s.number;
    }
    for (const fixed_name& s : k_other_names) {
        if (strcasecmp(name, s.name) == 0) return s.number;
    }
    return parse_realtime(name);
}

}  // namespace telvar_cli
