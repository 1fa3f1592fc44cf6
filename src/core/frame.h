// The call frame every query runs in: the library mutex, held for the life
// of one query, and the error slot. The library's top (api/) initialises and
// cleans up; the frame only knows whether that has happened.
#pragma once

#include "telvar.h"

namespace tv {

// Holds the library mutex for the life of one query, initialising the
// library first when needed. The initialised flag is not looked at again
// after init.
class QueryLock {
public:
    QueryLock() noexcept;
    ~QueryLock();
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;
};

// Holds the library mutex without initialising the library: for settings
// that live apart from it (the process filter).
class StateLock {
public:
    StateLock() noexcept;
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

// For tests: whether the library is initialised.
bool library_initialized() noexcept;

// For the lifecycle, under StateLock: the initialised flag.
bool initialized_locked() noexcept;
void set_initialized_locked(bool on) noexcept;

// Around fork(): the library mutex is taken first and the error slot's lock
// last, the order a query takes them; the child starts both afresh.
void frame_before_fork() noexcept;
void frame_after_fork_parent() noexcept;
void frame_after_fork_child() noexcept;
void error_slot_before_fork() noexcept;
void error_slot_after_fork_parent() noexcept;
void error_slot_after_fork_child() noexcept;

}  // namespace tv
