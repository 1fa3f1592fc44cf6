// Names of the processes' owners: a small cache over the password database,
// and the owner's uid kept in each process's counter entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "processes/counters.h"
#include "processes/proc_files.h"

namespace tv {

// At the start of walk number `walk`: empties the cache when the password
// database or the lookup function has changed since the last walk.
void check_user_cache(uint32_t walk) noexcept;

// The name of uid into out; its number when it has none.
void lookup_user(uint32_t uid, char* out, size_t cap) noexcept;

// The owner's name into user (cap bytes; "unknown" when status gives no
// uid). A process's real uid seldom changes, and when it does (setuid,
// setresuid) the owner of its /proc directory changes with it, so status is
// read again only when that owner differs from the one seen when it was last
// read. e: the process's counter entry, or null.
void read_user(int procfd, proc_path& path, char* user, size_t cap, proc_prev_t* e) noexcept;

}  // namespace tv
