// Scanners over text already read: numbers with scanf's rules and lines in
// the pieces fgets gives. Allocation-free, for the per-process files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv::io {

// Reads numbers from [p, end) (or up to a NUL) the way scanf's %d, %ld, %lld,
// %u and %llu do: white space skipped, an optional sign, at least one digit;
// out-of-range values saturate as strtol/strtoull make them.
class Scanner {
public:
    Scanner(const char* p, const char* end) noexcept : p_(p), end_(end) {}

    bool at_end() const noexcept { return p_ >= end_ || *p_ == '\0'; }

    // %c: the next character as it is, white space included.
    bool character(char& out) noexcept {
        if (at_end()) return false;
        out = *p_++;
        return true;
    }

    bool signed_number(int64_t& out) noexcept {
        bool neg, over;
        uint64_t mag;
        if (!magnitude(neg, mag, over)) return false;
        if (!neg)
            out = over || mag > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                  : static_cast<int64_t>(mag);
        else
            out = over || mag > static_cast<uint64_t>(INT64_MAX) + 1
                      ? INT64_MIN
                      : static_cast<int64_t>(0 - mag);
        return true;
    }

    bool unsigned_number(uint64_t& out) noexcept {
        bool neg, over;
        uint64_t mag;
        if (!magnitude(neg, mag, over)) return false;
        out = over ? UINT64_MAX : (neg ? 0 - mag : mag);
        return true;
    }

private:
    static bool is_space(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    bool magnitude(bool& neg, uint64_t& mag, bool& over) noexcept {
        while (!at_end() && is_space(*p_)) ++p_;
        neg = false;
        over = false;
        mag = 0;
        if (!at_end() && (*p_ == '+' || *p_ == '-')) neg = *p_++ == '-';
        if (at_end() || !is_digit(*p_)) return false;
        // Nineteen digits cannot overflow: only a longer number needs the
        // careful pass. A NUL is no digit, so the loop stops at one too.
        const char* start = p_;
        while (p_ < end_ && is_digit(*p_)) mag = mag * 10 + static_cast<uint64_t>(*p_++ - '0');
        if (p_ - start > 19) {
            mag = 0;
            for (const char* q = start; q < p_; ++q) {
                uint64_t d = static_cast<uint64_t>(*q - '0');
                if (mag > (UINT64_MAX - d) / 10) over = true;
                mag = mag * 10 + d;
            }
        }
        return true;
    }

    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

    const char* p_;
    const char* end_;
};

// Hands out the pieces fgets with a 256-byte buffer would: one line with its
// newline, or the first 255 bytes of a longer one.
class Pieces {
public:
    Pieces(const char* text, size_t len) noexcept : p_(text), end_(text + len) {}
    bool next(const char*& piece, size_t& len) noexcept {
        if (p_ >= end_) return false;
        size_t left = static_cast<size_t>(end_ - p_);
        size_t take = left < 255 ? left : 255;
        const char* nl = static_cast<const char*>(std::memchr(p_, '\n', take));
        if (nl) take = static_cast<size_t>(nl - p_) + 1;
        piece = p_;
        len = take;
        p_ += take;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

inline bool piece_starts_with(const char* piece, size_t len, const char* prefix,
                              size_t plen) noexcept {
    return len >= plen && std::memcmp(piece, prefix, plen) == 0;
}

}  // namespace tv::io
