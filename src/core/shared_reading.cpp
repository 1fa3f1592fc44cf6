#include "core/shared_reading.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/table.h"

namespace tv {
namespace {

// One file's reading. The entries and their buffers are reused by the next
// scope, so the table grows only when an exposition reads more files.
struct reading {
    heap_table<char> path;
    heap_table<char> text;  // count: the bytes read
    uint64_t hash;
    int open_err;  // errno of the open that failed; 0: opened
    int read_err;  // errno of a first read that failed
};

heap_table<reading> s_readings;  // count: the entries of the open scope
bool s_open;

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

// The scope's reading of path, read now when it is the first reader; null
// outside a scope or when it could not be kept.
const reading* reading_of(const char* path) noexcept {
    if (!s_open) return nullptr;
    size_t n = std::strlen(path);
    uint64_t h = hash_of(path, n);
    for (uint32_t i = 0; i < s_readings.count; ++i) {
        const reading& r = s_readings[i];
        if (r.hash == h && std::strcmp(r.path.data, path) == 0) return &r;
    }
    int32_t had = s_readings.capacity;
    if (n >= INT32_MAX || !s_readings.reserve(int64_t{s_readings.count} + 1, 32)) return nullptr;
    // Entries past the count are earlier scopes', kept for their buffers;
    // new room starts empty.
    for (int32_t i = had; i < s_readings.capacity; ++i) s_readings[i] = reading{};
    reading& r = s_readings[s_readings.count];
    if (!r.path.reserve(static_cast<int64_t>(n) + 1, 64)) return nullptr;
    std::memcpy(r.path.data, path, n + 1);
    r.hash = h;
    if (!take(r)) return nullptr;
    ++s_readings.count;
    return &r;
}

}  // namespace

SharedReadings::SharedReadings() noexcept {
    s_readings.count = 0;
    s_open = true;
}

SharedReadings::~SharedReadings() { s_open = false; }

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
    for (int32_t i = 0; i < s_readings.capacity; ++i) {
        s_readings[i].path.release();
        s_readings[i].text.release();
    }
    s_readings.release();
}

}  // namespace tv
