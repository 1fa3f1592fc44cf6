#include "core/shared_reading.h"

#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/table.h"
#include "io/bounded_statvfs.h"

namespace tv {
namespace {

// One file's reading. The entries and their buffers are reused by the next
// scope, so the table grows only when an exposition reads more files. An
// entry stays where it is once made: its readers keep a pointer to it while
// other threads of the exposition add entries.
struct reading {
    heap_table<char> path;
    heap_table<char> text;  // count: the bytes read
    uint64_t hash;
    int open_err;  // errno of the open that failed; 0: opened
    int read_err;  // errno of a first read that failed
    bool kept;     // false: the text could not be kept, each reader reads the file
    // Held by the first reader while it reads the file, so that the others
    // wait for its text rather than read the file again.
    pthread_mutex_t taking;
};

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;  // the table and s_open
heap_table<reading*> s_readings;  // count: the entries of the open scope
bool s_open;

// A mount's statvfs, as the scope's first measure of it answered.
struct measured {
    heap_table<char> path;
    uint64_t hash;
    struct statvfs st;
    int rc;
    int err;
};
heap_table<measured> s_measured;  // count: the mounts of the open scope

// The paths the previous scope read, one after another with their NULs,
// copied when a scope opens: the files it will most likely read again.
heap_table<char> s_ahead_text;
heap_table<uint32_t> s_ahead_at;  // where each path starts in s_ahead_text

uint64_t hash_of(const char* s, size_t n) noexcept {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ULL;
    return h;
}

ssize_t read_retry(int fd, char* buf, size_t n) noexcept {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The whole file into the entry's buffer, which grows as the file needs;
// false when it could not grow (the caller then reads the file itself).
bool take(reading& r) noexcept {
    r.text.count = 0;
    r.open_err = r.read_err = 0;
    int fd = io::open_file(r.path.data);
    if (fd < 0) {
        r.open_err = errno;
        return true;
    }
    bool kept = true;
    for (;;) {
        // Room for a read of at least 4 KiB and the terminating NUL.
        if (!r.text.reserve(int64_t{r.text.count} + 4097, 4097)) {
            kept = false;
            break;
        }
        size_t room = static_cast<size_t>(r.text.capacity) - r.text.count - 1;
        ssize_t n = read_retry(fd, r.text.data + r.text.count, room);
        // A read that fails ends the text, as it ends read_fd's.
        if (n < 0 && r.text.count == 0) r.read_err = errno;
        if (n <= 0) break;
        r.text.count += static_cast<uint32_t>(n);
    }
    ::close(fd);
    if (kept) r.text.data[r.text.count] = '\0';
    return kept;
}

// The entry at the table's count, made or reused for path; null when it
// could not grow. Under s_mu.
reading* new_entry(const char* path, size_t n, uint64_t h) noexcept {
    int32_t had = s_readings.capacity;
    if (n >= INT32_MAX || !s_readings.reserve(int64_t{s_readings.count} + 1, 32)) return nullptr;
    for (int32_t i = had; i < s_readings.capacity; ++i) s_readings[i] = nullptr;
    reading*& slot = s_readings[s_readings.count];
    if (!slot) {
        slot = static_cast<reading*>(std::calloc(1, sizeof(reading)));
        if (!slot) return nullptr;
        pthread_mutex_init(&slot->taking, nullptr);
    }
    reading* r = slot;
    if (!r->path.reserve(static_cast<int64_t>(n) + 1, 64)) return nullptr;
    std::memcpy(r->path.data, path, n + 1);
    r->hash = h;
    return r;
}

// The scope's reading of path, read now when it is the first reader; null
// outside a scope or when it could not be kept.
const reading* reading_of(const char* path) noexcept {
    size_t n = std::strlen(path);
    uint64_t h = hash_of(path, n);
    pthread_mutex_lock(&s_mu);
    if (!s_open) {
        pthread_mutex_unlock(&s_mu);
        return nullptr;
    }
    for (uint32_t i = 0; i < s_readings.count; ++i) {
        reading* r = s_readings[i];
        if (r->hash == h && std::strcmp(r->path.data, path) == 0) {
            pthread_mutex_unlock(&s_mu);
            // Its first reader may still be reading it.
            pthread_mutex_lock(&r->taking);
            pthread_mutex_unlock(&r->taking);
            return r->kept ? r : nullptr;
        }
    }
    reading* r = new_entry(path, n, h);
    if (!r) {
        pthread_mutex_unlock(&s_mu);
        return nullptr;
    }
    pthread_mutex_lock(&r->taking);
    ++s_readings.count;
    pthread_mutex_unlock(&s_mu);
    r->kept = take(*r);
    pthread_mutex_unlock(&r->taking);
    return r->kept ? r : nullptr;
}

// Under s_mu, before the scope's first entry takes a slot.
void note_previous_paths() noexcept {
    s_ahead_text.count = 0;
    s_ahead_at.count = 0;
    for (uint32_t i = 0; i < s_readings.count; ++i) {
        const reading* r = s_readings[i];
        uint32_t n = static_cast<uint32_t>(std::strlen(r->path.data)) + 1;
        if (!s_ahead_text.reserve(int64_t{s_ahead_text.count} + n, 4096) || !s_ahead_at.push()) return;
        s_ahead_at[s_ahead_at.count - 1] = s_ahead_text.count;
        std::memcpy(s_ahead_text.data + s_ahead_text.count, r->path.data, n);
        s_ahead_text.count += n;
    }
}

// Under s_mu: the scope's measure of path, or null.
const measured* measured_of(const char* path, uint64_t h) noexcept {
    for (uint32_t i = 0; i < s_measured.count; ++i)
        if (s_measured[i].hash == h && std::strcmp(s_measured[i].path.data, path) == 0)
            return &s_measured[i];
    return nullptr;
}

// Under s_mu: kept for the scope's later askers; a mount that cannot be kept
// is measured again by the next one.
void keep_measured(const char* path, uint64_t h, const struct statvfs& st, int rc, int err) noexcept {
    size_t n = std::strlen(path);
    int32_t had = s_measured.capacity;
    if (!s_measured.reserve(int64_t{s_measured.count} + 1, 16)) return;
    for (int32_t i = had; i < s_measured.capacity; ++i) s_measured[i] = measured{};
    measured& m = s_measured[s_measured.count];
    if (!m.path.reserve(static_cast<int64_t>(n) + 1, 64)) return;
    std::memcpy(m.path.data, path, n + 1);
    m.hash = h;
    m.st = st;
    m.rc = rc;
    m.err = err;
    ++s_measured.count;
}

}  // namespace

SharedReadings::SharedReadings() noexcept {
    pthread_mutex_lock(&s_mu);
    note_previous_paths();
    s_readings.count = 0;
    s_measured.count = 0;
    s_open = true;
    pthread_mutex_unlock(&s_mu);
}

SharedReadings::~SharedReadings() {
    pthread_mutex_lock(&s_mu);
    s_open = false;
    pthread_mutex_unlock(&s_mu);
}

void shared_statvfs_each(const char* const* paths, size_t count, struct statvfs* out, int* rc,
                         int* err) noexcept {
    pthread_mutex_lock(&s_mu);
    bool open = s_open;
    pthread_mutex_unlock(&s_mu);
    if (!open || count > io::k_statvfs_wave) return io::bounded_statvfs_each(paths, count, out, rc, err);
    const char* missing[io::k_statvfs_wave];
    size_t at[io::k_statvfs_wave];
    uint64_t hash[io::k_statvfs_wave];
    size_t misses = 0;
    pthread_mutex_lock(&s_mu);
    for (size_t i = 0; i < count; ++i) {
        uint64_t h = hash_of(paths[i], std::strlen(paths[i]));
        if (const measured* m = measured_of(paths[i], h)) {
            out[i] = m->st;
            rc[i] = m->rc;
            err[i] = m->err;
        } else {
            missing[misses] = paths[i];
            hash[misses] = h;
            at[misses++] = i;
        }
    }
    pthread_mutex_unlock(&s_mu);
    if (misses == 0) return;
    struct statvfs st[io::k_statvfs_wave];
    int mrc[io::k_statvfs_wave], merr[io::k_statvfs_wave];
    io::bounded_statvfs_each(missing, misses, st, mrc, merr);
    pthread_mutex_lock(&s_mu);
    for (size_t k = 0; k < misses; ++k) {
        out[at[k]] = st[k];
        rc[at[k]] = mrc[k];
        err[at[k]] = merr[k];
        keep_measured(missing[k], hash[k], st[k], mrc[k], merr[k]);
    }
    pthread_mutex_unlock(&s_mu);
}

size_t shared_readings_expected() noexcept {
    pthread_mutex_lock(&s_mu);
    size_t n = s_open ? s_ahead_at.count : 0;
    pthread_mutex_unlock(&s_mu);
    return n;
}

void shared_read_ahead(size_t i) noexcept {
    // The paths stay as they are while the scope is open.
    if (i < s_ahead_at.count) (void)reading_of(s_ahead_text.data + s_ahead_at[i]);
}

io::LineReader shared_lines(const char* path) noexcept {
    const reading* r = reading_of(path);
    if (!r) return io::LineReader(path);
    if (r->open_err) return io::LineReader(-1);
    return io::LineReader(r->text.data, r->text.count);
}

ssize_t shared_read(const char* path, char* buf, size_t cap) noexcept {
    const reading* r = reading_of(path);
    if (!r) return io::read_file(path, buf, cap);
    if (cap) buf[0] = '\0';
    if (r->open_err) return -r->open_err;
    if (r->read_err) return -r->read_err;
    if (cap == 0) return 0;
    size_t n = r->text.count < cap - 1 ? r->text.count : cap - 1;
    std::memcpy(buf, r->text.data, n);
    buf[n] = '\0';
    return static_cast<ssize_t>(n);
}

void shared_readings_release() noexcept {
    pthread_mutex_lock(&s_mu);
    for (int32_t i = 0; i < s_readings.capacity; ++i) {
        reading* r = s_readings[i];
        if (!r) continue;
        r->path.release();
        r->text.release();
        pthread_mutex_destroy(&r->taking);
        std::free(r);
    }
    s_readings.release();
    s_ahead_text.release();
    s_ahead_at.release();
    for (int32_t i = 0; i < s_measured.capacity; ++i) s_measured[i].path.release();
    s_measured.release();
    pthread_mutex_unlock(&s_mu);
}

}  // namespace tv
