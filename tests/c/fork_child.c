/* A host that forks while another of its threads is inside a query: every
 * child can use the library (the query lock and the others are not left
 * held in it). Each child gets a few seconds; one that hangs counts as a
 * failure. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "telvar.h"

enum { k_children = 20, k_child_seconds = 10 };

static atomic_int s_stop;
static atomic_long s_queries;

static void *query_loop(void *arg) {
    (void)arg;
    while (!atomic_load(&s_stop)) {
        telvar_processes(0, 0);
        atomic_fetch_add(&s_queries, 1);
    }
    return NULL;
}

/* The child: a query of its own, and one that walks the processes again. */
static int child(void) {
    const char *cpu, *procs;
    alarm(k_child_seconds);
    cpu = telvar_cpu();
    if (cpu == NULL || strstr(cpu, "\"total_usage\":") == NULL) return 2;
    procs = telvar_processes(1, 0);
    if (procs == NULL || procs[0] != '[') return 3;
    return 0;
}

int main(void) {
    pthread_t thread;
    int answered = 0, i;
    if (telvar_init() != 0) return 1;
    if (pthread_create(&thread, NULL, query_loop, NULL) != 0) return 1;
    while (atomic_load(&s_queries) < 2) usleep(1000);
    for (i = 0; i < k_children; ++i) {
        int status = 0;
        pid_t pid;
        /* Lands at a different point of the looping query each time. */
        usleep((useconds_t)(i * 997 % 5000));
        pid = fork();
        if (pid == 0) _exit(child());
        if (pid < 0 || waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++answered;
        } else {
            fprintf(stderr, "child %d: %s %d\n", i, WIFSIGNALED(status) ? "signal" : "status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        }
    }
    atomic_store(&s_stop, 1);
    pthread_join(thread, NULL);
    telvar_cleanup();
    printf("%d of %d children answered\n", answered, k_children);
    return answered == k_children ? 0 : 4;
}
