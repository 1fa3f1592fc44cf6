/*
 * An idle process for bench/compare to fill the process table with. It ignores
 * its arguments, which are there only to be read from /proc/PID/cmdline, and
 * sleeps until killed. Three guards keep it from outliving its run: it dies
 * with its parent, it exits when its parent is already gone at start, and an
 * alarm ends it after TELVAR_BENCH_IDLE_TTL seconds (default 900).
 * TELVAR_BENCH_IDLE_NAME, when set, becomes its command name.
 */
#define _GNU_SOURCE 1
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(void) {
    const char *name = getenv("TELVAR_BENCH_IDLE_NAME");
    const char *parent = getenv("TELVAR_BENCH_IDLE_PARENT");
    const char *ttl = getenv("TELVAR_BENCH_IDLE_TTL");
    long seconds = ttl ? strtol(ttl, NULL, 10) : 900;

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent && getppid() != (pid_t)strtol(parent, NULL, 10)) return 0;
    if (name) prctl(PR_SET_NAME, name);
    alarm(seconds > 0 && seconds < 86400 ? (unsigned)seconds : 900);
    for (;;) pause();
}
