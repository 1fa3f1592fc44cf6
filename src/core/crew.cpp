#include "core/crew.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "io/spin.h"

namespace tv {
namespace {

// More threads wake more idle cores for little: an exposition has a handful
// of long jobs and many short ones.
constexpr int k_max_helpers = 6;
// How long the caller spins for the helpers' last jobs before it sleeps:
// waking a sleeping thread on an idle machine takes longer than most jobs.
constexpr int64_t k_spin_ns = 300 * 1000;

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_work = PTHREAD_COND_INITIALIZER;   // a batch opened, or quit
pthread_cond_t s_ended = PTHREAD_COND_INITIALIZER;  // a batch's last job, or a helper left it

pthread_t s_threads[k_max_helpers];
int s_started;     // helpers running
int s_wanted = -1; // -1: from the CPUs
bool s_quit;

// The open batch. Helpers join it under s_mu and take its jobs without it.
bool s_open;
uint64_t s_batch;  // counts batches from 1, so a helper joins each once
int s_inside;      // helpers that joined the open batch and did not leave it
crew_job s_job;
void* s_ctx;
size_t s_count;
std::atomic<size_t> s_next{0};      // the next index to hand out
std::atomic<size_t> s_finished{0};  // jobs that ran

void take_jobs(crew_job job, void* ctx, size_t count) noexcept {
    for (;;) {
        size_t i = s_next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        job(ctx, i);
        if (s_finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            pthread_mutex_lock(&s_mu);
            pthread_cond_broadcast(&s_ended);
            pthread_mutex_unlock(&s_mu);
        }
    }
}

void* helper(void*) noexcept {
    pthread_mutex_lock(&s_mu);
    // None yet: a helper started for a batch joins it, even when the batch
    // opened before the helper first ran.
    uint64_t seen = 0;
    for (;;) {
        while (!s_quit && !(s_open && s_batch != seen)) pthread_cond_wait(&s_work, &s_mu);
        if (s_quit) break;
        seen = s_batch;
        // The caller woke one helper, which wakes the others: waking a
        // thread on an idle core takes a while, and the caller is better
        // off at its jobs meanwhile.
        if (s_inside++ == 0) pthread_cond_broadcast(&s_work);
        crew_job job = s_job;
        void* ctx = s_ctx;
        size_t count = s_count;
        pthread_mutex_unlock(&s_mu);
        take_jobs(job, ctx, count);
        pthread_mutex_lock(&s_mu);
        if (--s_inside == 0) pthread_cond_broadcast(&s_ended);
    }
    pthread_mutex_unlock(&s_mu);
    return nullptr;
}

int wanted_helpers() noexcept {
    if (s_wanted >= 0) return s_wanted < k_max_helpers ? s_wanted : k_max_helpers;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    int n = CPU_COUNT(&cpus) - 1;
    if (n < 0) n = 0;
    return n < k_max_helpers ? n : k_max_helpers;
}

// Under s_mu. A thread that cannot start leaves the crew smaller.
void start_helpers() noexcept {
    int want = wanted_helpers();
    if (s_started >= want) return;
    // The host's signal handlers are for its own threads, not ours.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (s_started < want && pthread_create(&s_threads[s_started], nullptr, helper, nullptr) == 0)
        ++s_started;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The helpers' jobs of the batch that ends: a short spin, then sleep.
void wait_for(size_t count) noexcept {
    io::spin_until([count] { return s_finished.load(std::memory_order_acquire) >= count; }, k_spin_ns);
    pthread_mutex_lock(&s_mu);
    while (s_finished.load(std::memory_order_acquire) < count) pthread_cond_wait(&s_ended, &s_mu);
    s_open = false;
    // A helper that joined late may still be on its way out of take_jobs,
    // holding the batch's job and count.
    while (s_inside > 0) pthread_cond_wait(&s_ended, &s_mu);
    pthread_mutex_unlock(&s_mu);
}

void run_alone(crew_job job, void* ctx, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) job(ctx, i);
}

}  // namespace

void crew_run(crew_job job, void* ctx, size_t count) noexcept {
    if (count < 2) return run_alone(job, ctx, count);
    pthread_mutex_lock(&s_mu);
    if (!s_open) start_helpers();
    if (s_open || s_started == 0) {
        pthread_mutex_unlock(&s_mu);
        return run_alone(job, ctx, count);
    }
    s_job = job;
    s_ctx = ctx;
    s_count = count;
    s_next.store(0, std::memory_order_relaxed);
    s_finished.store(0, std::memory_order_relaxed);
    s_open = true;
    ++s_batch;
    pthread_cond_signal(&s_work);
    pthread_mutex_unlock(&s_mu);
    take_jobs(job, ctx, count);
    wait_for(count);
}

void crew_release() noexcept {
    pthread_mutex_lock(&s_mu);
    int started = s_started;
    s_quit = true;
    pthread_cond_broadcast(&s_work);
    pthread_mutex_unlock(&s_mu);
    for (int i = 0; i < started; ++i) pthread_join(s_threads[i], nullptr);
    pthread_mutex_lock(&s_mu);
    s_started = 0;
    s_quit = false;
    pthread_mutex_unlock(&s_mu);
}

void crew_set_size(int helpers) noexcept {
    pthread_mutex_lock(&s_mu);
    s_wanted = helpers < 0 ? -1 : helpers;
    bool fewer = s_started > wanted_helpers();
    pthread_mutex_unlock(&s_mu);
    if (fewer) crew_release();
}

void crew_before_fork() noexcept { pthread_mutex_lock(&s_mu); }
void crew_after_fork_parent() noexcept { pthread_mutex_unlock(&s_mu); }
void crew_after_fork_child() noexcept {
    pthread_mutex_init(&s_mu, nullptr);
    pthread_cond_init(&s_work, nullptr);
    pthread_cond_init(&s_ended, nullptr);
    s_started = 0;
    s_open = false;
    s_inside = 0;
    s_quit = false;
}

}  // namespace tv
