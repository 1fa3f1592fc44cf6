// The library mutex, the query frame and the error slot.
#include "core/frame.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error.h"

namespace tv {

namespace {

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t s_initialized;

// The error slot. Writers take the slot's own lock and format into the next
// of a few rotating texts, then publish it; a reader gets the published text,
// which no writer touches again until several more messages have been written.
constexpr int kErrorTexts = 8;
char s_last_error[kErrorTexts][512];
// The kind of each text, published with it.
int32_t s_error_code[kErrorTexts];
std::atomic<int> s_error_current{0};
pthread_mutex_t s_error_mutex = PTHREAD_MUTEX_INITIALIZER;

// The kind a message's opening words name: the library writes each kind
// with one of these openings, and a host writing its own gets the same.
struct error_opening {
    const char* words;
    int32_t code;
};
constexpr error_opening kErrorOpenings[] = {
    {"No such process", TELVAR_ERROR_NO_PROCESS},
    {"Process %d is not the one", TELVAR_ERROR_PROCESS_CHANGED},
    {"Permission denied", TELVAR_ERROR_PERMISSION},
    {"Invalid ", TELVAR_ERROR_INVALID_ARGUMENT},
    {"Unknown ", TELVAR_ERROR_INVALID_ARGUMENT},
    {"Out of memory", TELVAR_ERROR_NO_MEMORY},
    {"Failed to ", TELVAR_ERROR_IO},
    {"getifaddrs failed", TELVAR_ERROR_IO},
    {"Mount point not answering", TELVAR_ERROR_IO},
};

int32_t code_of_format(const char* fmt) noexcept {
    for (const error_opening& o : kErrorOpenings) {
        if (std::strncmp(fmt, o.words, std::strlen(o.words)) == 0) return o.code;
    }
    return TELVAR_ERROR_OTHER;
}

void write_error(int32_t code, const char* fmt, va_list ap) noexcept {
    pthread_mutex_lock(&s_error_mutex);
    int next = (s_error_current.load(std::memory_order_relaxed) + 1) % kErrorTexts;
    std::vsnprintf(s_last_error[next], sizeof s_last_error[next], fmt, ap);
    s_error_code[next] = code;
    s_error_current.store(next, std::memory_order_release);
    pthread_mutex_unlock(&s_error_mutex);
}

}  // namespace

int32_t error_code_of_errno(int err) noexcept {
    switch (err) {
        case ESRCH: return TELVAR_ERROR_NO_PROCESS;
        case EPERM:
        case EACCES: return TELVAR_ERROR_PERMISSION;
        case EINVAL: return TELVAR_ERROR_INVALID_ARGUMENT;
        case ENOMEM: return TELVAR_ERROR_NO_MEMORY;
        default: return TELVAR_ERROR_IO;
    }
}

void set_error_errno(int err, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    write_error(error_code_of_errno(err), fmt, ap);
    va_end(ap);
}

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
    va_list ap;
    va_start(ap, fmt);
    write_error(code_of_format(fmt), fmt, ap);
    va_end(ap);
}

const char* telvar_last_error(void) noexcept {
    return s_last_error[s_error_current.load(std::memory_order_acquire)];
}

int32_t telvar_last_error_code(void) noexcept {
    return s_error_code[s_error_current.load(std::memory_order_acquire)];
}

}  // extern "C"
