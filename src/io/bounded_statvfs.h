// statvfs with a deadline. A mount on a file server that stopped answering
// (a hung NFS mount) blocks statvfs in the kernel for as long as the server
// is away; called under the library mutex, that would stop every query.
#pragma once

#include <cstddef>

struct statvfs;

namespace tv::io {

// statvfs(path) run in a worker thread, waited for at most
// sys().statvfs_timeout_ms. A call that times out leaves its worker waiting
// in the kernel and the path remembered as stuck: later calls for it fail at
// once, without waiting, until that worker's call returns. -1 with errno
// ETIMEDOUT for a stuck path, EAGAIN when no worker thread can be started.
int bounded_statvfs(const char* path, struct statvfs* out) noexcept;

// The paths measured at once, as many as there are workers for (up to
// k_statvfs_wave at a time): rc[i] and err[i] are what bounded_statvfs(paths[i])
// returns and leaves in errno.
constexpr size_t k_statvfs_wave = 8;
void bounded_statvfs_each(const char* const* paths, size_t count, struct statvfs* out, int* rc,
                          int* err) noexcept;

// Ends the idle workers; those still stuck in the kernel end themselves
// when their call returns.
void bounded_statvfs_release() noexcept;

// The fork handlers' part for the workers' lock (the library registers one
// set of handlers, so that every lock is taken in the order queries take them).
void bounded_statvfs_before_fork() noexcept;
void bounded_statvfs_after_fork_parent() noexcept;
void bounded_statvfs_after_fork_child() noexcept;

}  // namespace tv::io
