#include "io/shared_reading.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/table.h"

namespace tv::io {
namespace {

struct reading {
    char path[64];  // empty: a free slot
    heap_table<char> text;
    size_t len;
    enum state_t { unread, read, missing, failed } state;
};

// More than the areas share today; a further file is read by each reader.
reading s_readings[8];
bool s_open;

ssize_t read_retry(int fd, char* buf, size_t n) noexcept {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The whole file into the slot's buffer, which grows as the file needs.
void take(reading& r) noexcept {
    int fd = open_file(r.path);
    if (fd < 0) {
        r.state = reading::missing;
        return;
    }
    r.len = 0;
    r.state = reading::read;
    for (;;) {
        // Room for a read of at least 4 KiB and the terminating NUL.
        if (!r.text.reserve(static_cast<int64_t>(r.len) + 4097, 8192)) {
            r.state = reading::failed;
            break;
        }
        size_t room = static_cast<size_t>(r.text.capacity) - r.len - 1;
        ssize_t n = read_retry(fd, r.text.data + r.len, room);
        // A read that fails ends the text as the line reader's would.
        if (n <= 0) break;
        r.len += static_cast<size_t>(n);
    }
    if (r.state == reading::read) r.text.data[r.len] = '\0';
    ::close(fd);
}

// Null when the path is too long for a slot or every slot holds another file.
reading* slot_of(const char* path) noexcept {
    size_t n = std::strlen(path);
    if (n >= sizeof s_readings[0].path) return nullptr;
    for (reading& r : s_readings) {
        if (r.path[0] == '\0') {
            std::memcpy(r.path, path, n + 1);
            r.state = reading::unread;
            return &r;
        }
        if (std::strcmp(r.path, path) == 0) return &r;
    }
    return nullptr;
}

}  // namespace

SharedReadings::SharedReadings() noexcept {
    for (reading& r : s_readings) r.state = reading::unread;
    s_open = true;
}

SharedReadings::~SharedReadings() { s_open = false; }

LineReader shared_lines(const char* path) noexcept {
    reading* r = s_open ? slot_of(path) : nullptr;
    if (!r) return LineReader(path);
    if (r->state == reading::unread) take(*r);
    if (r->state == reading::missing) return LineReader(-1);
    if (r->state == reading::failed) return LineReader(path);
    return LineReader(r->text.data, r->len);
}

void shared_readings_release() noexcept {
    for (reading& r : s_readings) {
        r.text.release();
        r.path[0] = '\0';
        r.len = 0;
    }
}

}  // namespace tv::io
