// Children of the test for the live checks: forked, set up by the test's own
// function, then either exec'd or kept waiting on a pipe; killed and reaped
// when they go out of scope.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace livetest {

class Child {
public:
    // Runs setup in the child (it returns false on failure), then execs argv
    // with its standard input on the holding pipe, or with argv empty waits
    // on that pipe. Returns once the exec has happened or setup is done.
    Child(const std::function<bool()>& setup, const std::vector<std::string>& argv) {
        int hold[2], ready[2];
        if (pipe(hold) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(hold[1]);
            close(ready[0]);
            if (!setup()) _exit(126);
            if (argv.empty()) {
                close(ready[1]);
                char c;
                ssize_t ignored = read(hold[0], &c, 1);
                (void)ignored;
                _exit(0);
            }
            dup2(hold[0], 0);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(hold[0]);
        close(ready[1]);
        hold_ = hold[1];
        char c;
        while (read(ready[0], &c, 1) > 0) {
        }
        close(ready[0]);
        if (!argv.empty()) wait_for_input();
    }
    ~Child() {
        if (hold_ >= 0) close(hold_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool alive() const {
        int status;
        return pid_ > 0 && !reaped_ && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Waits for the end; the wait status.
    int reap() {
        int status = -1;
        if (pid_ > 0 && !reaped_) waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    // An exec'd program has started once it blocks reading its input (read,
    // system call 0, on descriptor 0): before that its memory and counters
    // are still those of a program being loaded.
    void wait_for_input() const {
        std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
        for (int i = 0; i < 10000 && alive(); ++i) {
            char text[64] = {};
            FILE* f = std::fopen(path.c_str(), "r");
            if (!f) return;
            size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            if (n >= 6 && std::strncmp(text, "0 0x0 ", 6) == 0) return;
            usleep(1000);
        }
    }

    pid_t pid_ = -1;
    int hold_ = -1;
    bool reaped_ = false;
};

// Runs body in a forked child that has given up root (uid and gid 65534) and
// returns the text body made there; "" when the child could not give it up.
inline std::string output_as_nobody(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    if (child == 0) {
        close(out[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        std::string text = body();
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// Start ticks of a process as its stat line shows them (field 22).
inline unsigned long long stat_start_ticks(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[4096];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    std::string text(line);
    size_t at = text.rfind(')');
    if (at == std::string::npos) return 0;
    unsigned long long v = 0;
    const char* p = text.c_str() + at + 2;
    for (int field = 3; field < 22; ++field) p = std::strchr(p, ' ') + 1;
    std::sscanf(p, "%llu", &v);
    return v;
}

// A whole file read directly, without the library.
inline std::string slurp(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

}  // namespace livetest
