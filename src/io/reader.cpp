/*
 * Opens files and directories under a replaceable root and reads them into caller buffers,
 * retrying calls that a signal interrupts. Absolute paths pass through resolve, which puts s_root
 * in front; names relative to a directory descriptor go straight to openat. A failed whole-buffer
 * read gives -errno and leaves an empty string, so the buffer can be scanned either way.
 * LineReader and DirReader own their descriptor and hand out pieces of a fixed buffer, refilling
 * it when it runs dry.
 */
#include "io/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv::io {
namespace {

char s_root[512];  // empty: the real file system

ssize_t read_retry(int fd, char* buf, size_t n) noexcept {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int open_flags(const char* path, int flags) noexcept {
    char full[1024];
    if (!resolve(path, full, sizeof full)) {
        // No system call has failed here, so errno is set by hand: read_file returns -errno, and a
        // leftover 0 would look like an empty file.
        errno = ENAMETOOLONG;
        return -1;
    }
    for (;;) {
        int fd = ::open(full, flags | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int openat_retry(int dirfd, const char* rel) noexcept {
    for (;;) {
        int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

void set_root(const char* root) noexcept {
    if (!root) root = "";
    size_t n = std::strlen(root);
    if (n >= sizeof s_root) n = sizeof s_root - 1;
    std::memcpy(s_root, root, n);
    s_root[n] = '\0';
}

const char* root() noexcept { return s_root; }

bool resolve(const char* path, char* out, size_t cap) noexcept {
    size_t r = std::strlen(s_root);
    size_t p = std::strlen(path);
    // The 1 is for the NUL: root "/tmp/t" (6) with "/proc" (5) needs a cap of at least 12.
    if (r + p + 1 > cap) return false;
    std::memcpy(out, s_root, r);
    std::memcpy(out + r, path, p + 1);
    return true;
}

int open_file(const char* path) noexcept { return open_flags(path, O_RDONLY); }

int open_directory(const char* path) noexcept {
    return open_flags(path, O_RDONLY | O_DIRECTORY);
}

ssize_t read_fd(int fd, char* buf, size_t cap) noexcept {
    if (cap == 0) return 0;
    size_t got = 0;
    // A short read does not end the loop, only a read of 0, an error or a full buffer does. One
    // byte stays free for the NUL, so a cap of 4096 takes at most 4095.
    while (got + 1 < cap) {
        ssize_t r = read_retry(fd, buf + got, cap - 1 - got);
        if (r < 0) {
            // An error after some bytes have arrived keeps them and returns their count; the
            // caller sees no sign of the error.
            if (got == 0) {
                buf[0] = '\0';
                return -errno;
            }
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

ssize_t read_file(const char* path, char* buf, size_t cap) noexcept {
    int fd = open_file(path);
    if (fd < 0) {
        if (cap) buf[0] = '\0';
        return -errno;
    }
    ssize_t n = read_fd(fd, buf, cap);
    ::close(fd);
    return n;
}

ssize_t read_file_at(int dirfd, const char* rel, char* buf, size_t cap) noexcept {
    int fd = openat_retry(dirfd, rel);
    if (fd < 0) {
        if (cap) buf[0] = '\0';
        return -errno;
    }
    ssize_t n = read_fd(fd, buf, cap);
    ::close(fd);
    return n;
}

namespace {

// One read from fd into buf, closing fd: the body of read_start and read_once_at.
ssize_t read_once_and_close(int fd, char* buf, size_t cap) noexcept {
    if (fd < 0) {
        buf[0] = '\0';
        return -errno;
    }
    ssize_t n = read_retry(fd, buf, cap - 1);
    // close may overwrite errno, so the read's error is saved first.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        buf[0] = '\0';
        return -err;
    }
    buf[n] = '\0';
    return n;
}

}  // namespace

ssize_t read_start(const char* path, char* buf, size_t cap) noexcept {
    // The helper writes buf[0] and reads cap - 1 bytes, which for a cap of 0 would wrap to the
    // largest size_t.
    if (cap == 0) return 0;
    return read_once_and_close(open_file(path), buf, cap);
}

ssize_t read_once_at(int dirfd, const char* rel, char* buf, size_t cap) noexcept {
    if (cap == 0) return 0;
    return read_once_and_close(openat_retry(dirfd, rel), buf, cap);
}

LineReader::LineReader(const char* path) noexcept : fd_(open_file(path)) {}
LineReader::LineReader(int fd) noexcept : fd_(fd) {}
// With eof_ set from the start, fill never reads or moves anything, so the caller's text stays
// untouched.
LineReader::LineReader(const char* text, size_t len) noexcept
    : fd_(-1), end_(len), eof_(true), text_(text) {}
LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() noexcept {
    if (eof_ || fd_ < 0) return false;
    if (pos_ > 0) {
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == sizeof buf_) return true;
    ssize_t r = read_retry(fd_, buf_ + end_, sizeof buf_ - end_);
    // A read error ends the file just as 0 does, and eof_ keeps later calls from reading again.
    if (r <= 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<size_t>(r);
    return true;
}

// A line that straddles two fills is joined in the caller's buffer. With cap 8, "abcdefghij" and
// its newline come out as "abcdefg", then "hij" with the newline.
bool LineReader::next(char* line, size_t cap) noexcept {
    if (cap < 2 || !ok()) return false;
    size_t want = cap - 1, got = 0;
    while (got < want) {
        if (pos_ == end_ && !fill()) break;
        size_t avail = end_ - pos_;
        size_t take = want - got < avail ? want - got : avail;
        // The search stops at what still fits in line, so a newline further on stays for a later
        // piece.
        const char* nl = static_cast<const char*>(std::memchr(text_ + pos_, '\n', take));
        if (nl) take = static_cast<size_t>(nl - (text_ + pos_)) + 1;
        std::memcpy(line + got, text_ + pos_, take);
        got += take;
        pos_ += take;
        if (nl) break;
    }
    line[got] = '\0';
    // A last line without a newline still counts as a piece.
    return got > 0;
}

DirReader::DirReader(const char* path) noexcept : fd_(open_directory(path)) {}
DirReader::DirReader(int fd) noexcept : fd_(fd) {}
DirReader::~DirReader() {
    if (fd_ >= 0) ::close(fd_);
}

// The name points into buf_ and holds only until a later call refills it. An error from getdents64
// looks like the end of the directory.
const char* DirReader::next() noexcept {
    if (fd_ < 0) return nullptr;
    if (pos_ >= end_) {
        long n = ::syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
        if (n <= 0) return nullptr;
        pos_ = 0;
        end_ = n;
    }
    // Layout of struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
    const char* rec = buf_ + pos_;
    unsigned short reclen;
    std::memcpy(&reclen, rec + 16, sizeof reclen);
    pos_ += reclen;
    last_ = rec;
    return rec + 19;
}

bool DirReader::last_is_directory() const noexcept {
    if (!last_) return false;
    unsigned char type = static_cast<unsigned char>(last_[18]);
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    // A symbolic link is not followed, so a link to a directory answers false, as it does when the
    // entry gives its type.
    return ::fstatat(fd_, last_ + 19, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tv::io
