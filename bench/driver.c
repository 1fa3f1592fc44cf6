/*
 * A long-lived host of the shared library for bench/compare: it calls one
 * query over and over and prints what each call cost (see harness.h).
 *
 *   telvar_bench_driver snapshot|processes|tree|walk [PASSES [WARMUP]]
 *   telvar_bench_driver poll SECONDS     telvar_snapshot once per second
 *   telvar_bench_driver rss [FIRST [LAST]]  resident size after FIRST and LAST snapshots
 */
#include "harness.h"
#include "telvar.h"

static size_t s_last_len;
static telvar_proc_t s_records[TELVAR_MAX_PROCS];
static int32_t s_walk_count;

static void pass_snapshot(void) { s_last_len = strlen(telvar_snapshot()); }
static void pass_processes(void) { s_last_len = strlen(telvar_processes(0, 0)); }
static void pass_tree(void) { s_last_len = strlen(telvar_process_tree(0)); }

/* The collector alone, into records of the host's own: no sort, no JSON. */
static void pass_walk(void) {
    telvar_collect_processes(s_records, &s_walk_count, TELVAR_MAX_PROCS, 0, 1.0);
}

static int count_processes(const char *json) {
    int n = 0;
    const char *p = json;
    while ((p = strstr(p, "{\"pid\":")) != NULL) {
        ++n;
        ++p;
    }
    return n;
}

static int usage(void) {
    fprintf(stderr,
            "usage: telvar_bench_driver snapshot|processes|tree|walk [PASSES [WARMUP]]\n"
            "       telvar_bench_driver poll SECONDS\n"
            "       telvar_bench_driver rss [FIRST [LAST]]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    bench_pass_fn pass = NULL;

    if (strcmp(mode, "rss") == 0) {
        int first = bench_count(argc > 2 ? argv[2] : NULL, 10);
        int last = bench_count(argc > 3 ? argv[3] : NULL, 1000);
        int i;
        char label[32];
        if (first < 1 || last < first) return usage();
        bench_print_rss("before_init");
        if (telvar_init() != 0) fprintf(stderr, "telvar_init failed: %s\n", telvar_last_error());
        bench_print_rss("after_init");
        for (i = 1; i <= last; ++i) {
            pass_snapshot();
            if (i == first || i == last) {
                snprintf(label, sizeof label, "after_%d", i);
                bench_print_rss(label);
            }
        }
        return 0;
    }

    if (telvar_init() != 0) fprintf(stderr, "telvar_init failed: %s\n", telvar_last_error());
    if (strcmp(mode, "poll") == 0) {
        int seconds = bench_count(argc > 2 ? argv[2] : NULL, 20);
        if (seconds < 1) return usage();
        bench_run_poll(pass_snapshot, seconds);
        printf("seen %d\n", count_processes(telvar_processes(0, 0)));
        return 0;
    }

    if (strcmp(mode, "snapshot") == 0) pass = pass_snapshot;
    else if (strcmp(mode, "processes") == 0) pass = pass_processes;
    else if (strcmp(mode, "tree") == 0) pass = pass_tree;
    else if (strcmp(mode, "walk") == 0) pass = pass_walk;
    if (!pass) return usage();

    int passes = bench_count(argc > 2 ? argv[2] : NULL, 30);
    int warmup = bench_count(argc > 3 ? argv[3] : NULL, 3);
    if (passes < 1 || warmup < 0) return usage();
    bench_run_passes(pass, passes, warmup);
    if (pass == pass_walk)
        printf("seen %d\n", (int)s_walk_count);
    else
        printf("seen %d\nbytes %zu\n", count_processes(telvar_processes(0, 0)), s_last_len);
    telvar_cleanup();
    return 0;
}
