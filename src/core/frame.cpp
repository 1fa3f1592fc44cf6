// The library mutex, the query frame and the error slot.
#include "core/frame.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace tv {

namespace {

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t s_initialized;

// The error slot. Writers take the slot's own lock and format into the next
// of a few rotating texts, then publish it; a reader gets the published text,
// which no writer touches again until several more messages have been written.
constexpr int kErrorTexts = 8;
char s_last_error[kErrorTexts][512];
std::atomic<int> s_error_current{0};
pthread_mutex_t s_error_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

QueryLock::QueryLock() noexcept {
    pthread_mutex_lock(&s_mutex);
    if (!s_initialized) {
        pthread_mutex_unlock(&s_mutex);
        telvar_init();
        pthread_mutex_lock(&s_mutex);
    }
}

QueryLock::~QueryLock() { pthread_mutex_unlock(&s_mutex); }

StateLock::StateLock() noexcept { pthread_mutex_lock(&s_mutex); }
StateLock::~StateLock() { pthread_mutex_unlock(&s_mutex); }

bool library_initialized() noexcept {
    pthread_mutex_lock(&s_mutex);
    bool on = s_initialized != 0;
    pthread_mutex_unlock(&s_mutex);
    return on;
}

bool initialized_locked() noexcept { return s_initialized != 0; }
void set_initialized_locked(bool on) noexcept { s_initialized = on ? 1 : 0; }

void frame_before_fork() noexcept { pthread_mutex_lock(&s_mutex); }
void frame_after_fork_parent() noexcept { pthread_mutex_unlock(&s_mutex); }
void frame_after_fork_child() noexcept { pthread_mutex_init(&s_mutex, nullptr); }
void error_slot_before_fork() noexcept { pthread_mutex_lock(&s_error_mutex); }
void error_slot_after_fork_parent() noexcept { pthread_mutex_unlock(&s_error_mutex); }
void error_slot_after_fork_child() noexcept { pthread_mutex_init(&s_error_mutex, nullptr); }

}  // namespace tv

using namespace tv;

extern "C" {

void telvar_set_error(const char* fmt, ...) noexcept {
    if (!fmt) return;
    pthread_mutex_lock(&s_error_mutex);
    int next = (s_error_current.load(std::memory_order_relaxed) + 1) % kErrorTexts;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_last_error[next], sizeof s_last_error[next], fmt, ap);
    va_end(ap);
    s_error_current.store(next, std::memory_order_release);
    pthread_mutex_unlock(&s_error_mutex);
}

const char* telvar_last_error(void) noexcept {
    return s_last_error[s_error_current.load(std::memory_order_acquire)];
}

}  // extern "C"
