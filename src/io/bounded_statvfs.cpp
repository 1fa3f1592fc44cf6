// Each statvfs is handed to a worker thread and waited for with a deadline.
// Workers are kept and reused: a call costs two thread wake-ups, not a thread.
// Several paths go to as many workers at once, so that one wait covers them.
// A worker whose call overran stays with its path until the kernel lets it
// go, so a hung mount holds one thread, however often it is asked for.
#include "io/bounded_statvfs.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/spin.h"
#include "io/sys.h"

namespace tv::io {
namespace {

enum class job : int { idle, busy, done };

struct worker {
    pthread_t thread;
    pthread_cond_t cv;  // a job for the worker, or its answer
    job state;
    bool overran;  // the caller stopped waiting: the path is stuck
    bool quit;
    bool orphan;   // no longer in the table: frees itself when its call returns
    char* path;
    size_t path_cap;
    int (*call)(const char*, struct statvfs*);
    struct statvfs st;
    int rc;
    int err;
};

// A worker's state is written under s_mu; the caller also looks at it
// without the lock while it spins for the answer.
// (The builtins take the enumeration's int.)
job load_state(const worker* w) noexcept {
    return static_cast<job>(__atomic_load_n(reinterpret_cast<const int*>(&w->state), __ATOMIC_ACQUIRE));
}
void store_state(worker* w, job state) noexcept {
    __atomic_store_n(reinterpret_cast<int*>(&w->state), static_cast<int>(state), __ATOMIC_RELEASE);
}

// How long a caller spins for its answers before it sleeps: waking up again
// would add a thread wake-up to a call that is mostly one already.
constexpr int64_t k_spin_ns = 200 * 1000;

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
worker** s_workers;
size_t s_count;
size_t s_cap;

void free_worker(worker* w) noexcept {
    pthread_cond_destroy(&w->cv);
    std::free(w->path);
    std::free(w);
}

void* work(void* arg) noexcept {
    worker* w = static_cast<worker*>(arg);
    pthread_mutex_lock(&s_mu);
    for (;;) {
        while (w->state != job::busy && !w->quit) pthread_cond_wait(&w->cv, &s_mu);
        if (w->state != job::busy) break;
        // Path and call stay untouched while the job is busy.
        auto call = w->call;
        const char* path = w->path;
        pthread_mutex_unlock(&s_mu);
        struct statvfs st;
        int rc = call(path, &st);
        int err = errno;
        pthread_mutex_lock(&s_mu);
        w->st = st;
        w->rc = rc;
        w->err = err;
        // Nobody waits for an overrun answer: the mount is simply free again.
        store_state(w, w->overran ? job::idle : job::done);
        w->overran = false;
        pthread_cond_broadcast(&w->cv);
        if (w->quit) break;
    }
    bool orphan = w->orphan;
    pthread_mutex_unlock(&s_mu);
    if (orphan) free_worker(w);
    return nullptr;
}

worker* start_worker() noexcept {
    if (s_count == s_cap) {
        size_t cap = s_cap ? s_cap * 2 : 4;
        void* grown = std::realloc(s_workers, cap * sizeof *s_workers);
        if (!grown) return nullptr;
        s_workers = static_cast<worker**>(grown);
        s_cap = cap;
    }
    worker* w = static_cast<worker*>(std::calloc(1, sizeof *w));
    if (!w) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cv, &attr);
    pthread_condattr_destroy(&attr);
    // The host's signal handlers are for its own threads, not ours.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w->thread, nullptr, work, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        free_worker(w);
        return nullptr;
    }
    s_workers[s_count++] = w;
    return w;
}

bool is_stuck(const char* path) noexcept {
    for (size_t i = 0; i < s_count; ++i) {
        const worker* w = s_workers[i];
        if (w->overran && w->state == job::busy && std::strcmp(w->path, path) == 0) return true;
    }
    return false;
}

worker* idle_worker() noexcept {
    for (size_t i = 0; i < s_count; ++i)
        if (s_workers[i]->state == job::idle) return s_workers[i];
    return start_worker();
}

bool set_path(worker* w, const char* path) noexcept {
    size_t n = std::strlen(path) + 1;
    if (n > w->path_cap) {
        void* grown = std::realloc(w->path, n);
        if (!grown) return false;
        w->path = static_cast<char*>(grown);
        w->path_cap = n;
    }
    std::memcpy(w->path, path, n);
    return true;
}

struct timespec deadline_after(int ms) noexcept {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Under s_mu: path handed to a worker; null, with the errno in *err, when
// it is stuck or no worker can take it.
worker* start_call(const char* path, int* err) noexcept {
    *err = 0;
    if (is_stuck(path)) {
        *err = ETIMEDOUT;
        return nullptr;
    }
    worker* w = idle_worker();
    if (!w) {
        *err = EAGAIN;
        return nullptr;
    }
    if (!set_path(w, path)) {
        *err = ENOMEM;
        return nullptr;
    }
    w->call = sys().statvfs;
    store_state(w, job::busy);
    pthread_cond_broadcast(&w->cv);
    return w;
}

// Without s_mu: a short wait for the workers' answers, awake.
void spin_for(worker* const* ws, size_t n) noexcept {
    spin_until(
        [ws, n] {
            for (size_t i = 0; i < n; ++i)
                if (ws[i] && load_state(ws[i]) == job::busy) return false;
            return true;
        },
        k_spin_ns);
}

// Under s_mu: the answer of w's call, waited for until the deadline; a call
// that overran leaves its worker stuck with the path.
int finish_call(worker* w, const struct timespec& deadline, struct statvfs* out, int* err) noexcept {
    while (w->state == job::busy)
        if (pthread_cond_timedwait(&w->cv, &s_mu, &deadline) == ETIMEDOUT) break;
    if (w->state != job::done) {
        w->overran = true;
        *err = ETIMEDOUT;
        return -1;
    }
    *out = w->st;
    *err = w->err;
    store_state(w, job::idle);
    return w->rc;
}

}  // namespace

// A child of fork has none of the worker threads: it starts afresh. The
// parent's workers are only memory in it, freed here (their condition
// variables are left alone: the parent's waiters are not the child's).
void bounded_statvfs_before_fork() noexcept { pthread_mutex_lock(&s_mu); }
void bounded_statvfs_after_fork_parent() noexcept { pthread_mutex_unlock(&s_mu); }
void bounded_statvfs_after_fork_child() noexcept {
    pthread_mutex_init(&s_mu, nullptr);
    for (size_t i = 0; i < s_count; ++i) {
        std::free(s_workers[i]->path);
        std::free(s_workers[i]);
    }
    std::free(s_workers);
    s_workers = nullptr;
    s_count = s_cap = 0;
}

void bounded_statvfs_each(const char* const* paths, size_t count, struct statvfs* out, int* rc,
                         int* err) noexcept {
    for (size_t at = 0; at < count; at += k_statvfs_wave) {
        size_t n = count - at < k_statvfs_wave ? count - at : k_statvfs_wave;
        worker* ws[k_statvfs_wave];
        pthread_mutex_lock(&s_mu);
        for (size_t i = 0; i < n; ++i) {
            ws[i] = start_call(paths[at + i], &err[at + i]);
            if (!ws[i]) rc[at + i] = -1;
        }
        int timeout = sys().statvfs_timeout_ms > 0 ? sys().statvfs_timeout_ms : 1;
        struct timespec deadline = deadline_after(timeout);
        pthread_mutex_unlock(&s_mu);
        spin_for(ws, n);
        pthread_mutex_lock(&s_mu);
        for (size_t i = 0; i < n; ++i)
            if (ws[i]) rc[at + i] = finish_call(ws[i], deadline, &out[at + i], &err[at + i]);
        pthread_mutex_unlock(&s_mu);
    }
}

int bounded_statvfs(const char* path, struct statvfs* out) noexcept {
    int rc, err;
    bounded_statvfs_each(&path, 1, out, &rc, &err);
    errno = err;
    return rc;
}

void bounded_statvfs_release() noexcept {
    pthread_mutex_lock(&s_mu);
    worker** workers = s_workers;
    size_t count = s_count;
    s_workers = nullptr;
    s_count = s_cap = 0;
    for (size_t i = 0; i < count; ++i) {
        worker* w = workers[i];
        w->quit = true;
        pthread_cond_broadcast(&w->cv);
        // A stuck one is let go and frees itself when its call returns.
        if (w->state == job::busy) {
            w->orphan = true;
            pthread_detach(w->thread);
            workers[i] = nullptr;
        }
    }
    pthread_mutex_unlock(&s_mu);
    // The idle ones end at once.
    for (size_t i = 0; i < count; ++i) {
        if (!workers[i]) continue;
        pthread_join(workers[i]->thread, nullptr);
        free_worker(workers[i]);
    }
    std::free(workers);
}

}  // namespace tv::io
