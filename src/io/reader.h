// The file-reading layer: every kernel file the library reads goes through
// here, so tests can put a fixture tree in place of /proc, /sys and /etc.
// Reads go into the caller's buffers; nothing allocates.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tv::io {

// Prefix put before every absolute path ("" in production). Only tests set it.
void set_root(const char* root) noexcept;
const char* root() noexcept;

// Writes root + path into out; false when it does not fit.
bool resolve(const char* path, char* out, size_t cap) noexcept;

int open_file(const char* path) noexcept;       // read-only, close-on-exec; -1 on failure
int open_directory(const char* path) noexcept;  // O_DIRECTORY descriptor; -1 on failure

// Reads until end of file or until cap - 1 bytes are in buf, retrying EINTR,
// and NUL-terminates. Returns the bytes read, or -errno when the first read failed.
ssize_t read_fd(int fd, char* buf, size_t cap) noexcept;
// Opens, reads as read_fd does, closes. -errno when the file does not open.
ssize_t read_file(const char* path, char* buf, size_t cap) noexcept;
// The same relative to an open directory (a /proc/PID file from the /proc handle).
ssize_t read_file_at(int dirfd, const char* rel, char* buf, size_t cap) noexcept;
// One read of at most cap - 1 bytes, NUL-terminated: the start of a file the
// kernel makes record by record, where reading on costs the later records.
// -errno when the file does not open or the read fails.
ssize_t read_start(const char* path, char* buf, size_t cap) noexcept;
// One read only: for files the kernel produces whole in one go (the per-process
// stat, status, io and cmdline files), where a short read already means the end.
ssize_t read_once_at(int dirfd, const char* rel, char* buf, size_t cap) noexcept;

// Reads a file piece by piece the way fgets does: each piece is one line
// with its newline, or cap - 1 bytes of a longer line.
class LineReader {
public:
    explicit LineReader(const char* path) noexcept;
    explicit LineReader(int fd) noexcept;  // takes ownership
    // Over a text already read whole (not copied: it must outlive the reader).
    LineReader(const char* text, size_t len) noexcept;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool ok() const noexcept { return fd_ >= 0 || text_ != buf_; }
    // Copies the next piece into line (NUL-terminated); false at end of file.
    bool next(char* line, size_t cap) noexcept;

private:
    bool fill() noexcept;
    int fd_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    const char* text_ = buf_;  // buf_, or the text given whole
    char buf_[4096];
};

// Walks a directory with getdents64 into a fixed buffer (no DIR allocation).
class DirReader {
public:
    explicit DirReader(const char* path) noexcept;
    explicit DirReader(int fd) noexcept;  // takes ownership
    ~DirReader();
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    bool ok() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // Name of the next entry ("." and ".." included), or null at the end.
    const char* next() noexcept;
    // Whether the entry next() returned last is a directory (asked of the
    // file system only when the entry does not say).
    bool last_is_directory() const noexcept;

private:
    int fd_;
    long pos_ = 0;
    long end_ = 0;
    const char* last_ = nullptr;
    alignas(8) char buf_[8192];
};

}  // namespace tv::io
