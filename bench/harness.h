/*
 * Timing loops shared by the benchmark driver and the floor program. Both are
 * long-lived hosts: they warm up, then time each pass on their own clock and
 * print one line per pass, so the numbers carry no process start-up cost.
 *
 * Output lines (read by bench/compare):
 *   pass WALL_NS CPU_NS          one timed pass (monotonic wall, process CPU)
 *   poll POLLS WALL_NS CPU_NS    a 1 Hz polling window: CPU spent over wall time
 *   rss LABEL VMRSS_KB RSSANON_KB
 *   seen COUNT                   processes the contender covered in one pass
 */
#ifndef TELVAR_BENCH_HARNESS_H
#define TELVAR_BENCH_HARNESS_H

#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

typedef void (*bench_pass_fn)(void);

static inline uint64_t bench_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline uint64_t bench_rusage_ns(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ((uint64_t)ru.ru_utime.tv_sec + (uint64_t)ru.ru_stime.tv_sec) * 1000000000ull +
           ((uint64_t)ru.ru_utime.tv_usec + (uint64_t)ru.ru_stime.tv_usec) * 1000ull;
}

static inline int bench_count(const char *text, int fallback) {
    char *end = NULL;
    long v;
    if (!text) return fallback;
    v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 1000000) return -1;
    return (int)v;
}

/* Untimed warm-up passes, then timed ones. */
static inline void bench_run_passes(bench_pass_fn pass, int passes, int warmup) {
    int i;
    for (i = 0; i < warmup; ++i) pass();
    for (i = 0; i < passes; ++i) {
        uint64_t w0 = bench_ns(CLOCK_MONOTONIC), c0 = bench_ns(CLOCK_PROCESS_CPUTIME_ID);
        pass();
        uint64_t c1 = bench_ns(CLOCK_PROCESS_CPUTIME_ID), w1 = bench_ns(CLOCK_MONOTONIC);
        printf("pass %llu %llu\n", (unsigned long long)(w1 - w0), (unsigned long long)(c1 - c0));
    }
    fflush(stdout);
}

/*
 * One pass at the start of each second for the given number of seconds, the
 * way a host polls. The window ends one second after the last pass, so the
 * share of one core is CPU time over wall time. Kernel and user time both
 * count (getrusage), sleeping does not.
 */
static inline void bench_run_poll(bench_pass_fn pass, int seconds) {
    struct timespec next;
    int i;
    pass(); /* warm */
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint64_t w0 = bench_ns(CLOCK_MONOTONIC), c0 = bench_rusage_ns();
    for (i = 0; i < seconds; ++i) {
        pass();
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    uint64_t c1 = bench_rusage_ns(), w1 = bench_ns(CLOCK_MONOTONIC);
    printf("poll %d %llu %llu\n", seconds, (unsigned long long)(w1 - w0),
           (unsigned long long)(c1 - c0));
    fflush(stdout);
}

/* Reads one "Key:   123 kB" figure of /proc/self/status; -1 when absent. */
static inline long bench_status_kb(const char *key) {
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n;
    size_t klen = strlen(key);
    const char *p;
    if (fd < 0) return -1;
    n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    for (p = buf; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : NULL) {
        if (strncmp(p, key, klen) == 0 && p[klen] == ':') return strtol(p + klen + 1, NULL, 10);
    }
    return -1;
}

static inline void bench_print_rss(const char *label) {
    printf("rss %s %ld %ld\n", label, bench_status_kb("VmRSS"), bench_status_kb("RssAnon"));
    fflush(stdout);
}

#endif /* TELVAR_BENCH_HARNESS_H */
