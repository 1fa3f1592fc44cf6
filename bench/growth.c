/*
 * How much resident memory the library's own tables and texts grow by when the
 * machine holds many processes. A host of the shared library runs the process
 * list, the tree and the snapshot on the machine as it is, reads its resident
 * size, starts sleeping children until the machine holds TARGET processes, runs
 * the same queries again and reads its resident size once more.
 *
 *   telvar_bench_growth [TARGET]       default 10000 (1% more are started, since
 *                                      other programs end theirs meanwhile)
 *
 * Output lines:
 *   rss LABEL VMRSS_KB RSSANON_KB      before and after (see harness.h)
 *   seen LABEL COUNT                   processes the list held
 *   growth VMRSS_KIB RSSANON_KIB       after minus before
 *
 * Every child dies with this program (parent-death signal), ends itself after
 * a time limit, and is killed and reaped by its pid at the end.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "harness.h"
#include "telvar.h"

static int count_objects(const char *json) {
    int n = 0;
    for (const char *p = json; (p = strstr(p, "{\"pid\":")) != NULL; ++p) ++n;
    return n;
}

/* The processes the machine holds now, as the list sees them. */
static int machine_processes(void) { return count_objects(telvar_processes(0, 2)); }

static int run_queries(void) {
    int seen = 0;
    for (int i = 0; i < 3; ++i) {
        seen = count_objects(telvar_processes(0, 0));
        (void)telvar_process_tree(0);
        (void)telvar_snapshot();
    }
    return seen;
}

static pid_t *s_children;
static int s_child_count;

static void end_children(void) {
    for (int i = 0; i < s_child_count; ++i) kill(s_children[i], SIGKILL);
    for (int i = 0; i < s_child_count; ++i) waitpid(s_children[i], NULL, 0);
    s_child_count = 0;
}

/* Adds up to `want` children, at most `room` in all. */
static void start_children(int want, int room) {
    pid_t parent = getpid();
    for (int i = 0; i < want && s_child_count < room; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            alarm(300);
            for (;;) pause();
        }
        if (pid < 0) {
            fprintf(stderr, "fork failed after %d children: %s\n", i, strerror(errno));
            break;
        }
        s_children[s_child_count++] = pid;
    }
}

int main(int argc, char **argv) {
    int target = bench_count(argc > 1 ? argv[1] : NULL, 10000);
    telvar_init();
    int before_seen = run_queries();
    long before_rss = bench_status_kb("VmRSS"), before_anon = bench_status_kb("RssAnon");
    bench_print_rss("before");
    printf("seen before %d\n", before_seen);

    /* Other programs start and end processes meanwhile: top up a few times. */
    s_children = calloc((size_t)target + target / 100, sizeof *s_children);
    if (!s_children) return 1;
    for (int round = 0; round < 5; ++round) {
        int missing = target + target / 100 - machine_processes();
        if (missing <= 0) break;
        start_children(missing, target + target / 100);
    }
    int after_seen = run_queries();
    long after_rss = bench_status_kb("VmRSS"), after_anon = bench_status_kb("RssAnon");
    bench_print_rss("after");
    printf("seen after %d\n", after_seen);
    printf("growth %ld %ld\n", after_rss - before_rss, after_anon - before_anon);

    end_children();
    telvar_cleanup();
    return 0;
}
