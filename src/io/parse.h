// Small allocation-free scanners with the conversion rules of scanf's
// %llu, %lld, %d and %lf: leading white space skipped, an optional sign,
// at least one digit. Each advances p past what it converted.
#pragma once

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tv::io {

inline bool starts_with(const char* s, const char* prefix) noexcept {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A directory entry named by a whole number (a pid, a tid, a descriptor):
// its value, or -1 for any other name or one past int32_t.
inline int32_t whole_name(const char* s) noexcept {
    int32_t v = 0;
    if (!*s) return -1;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9' || v > 214748363) return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

inline bool scan_u64(const char*& p, uint64_t& out) noexcept {
    char* end;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return false;
    out = v;
    p = end;
    return true;
}

inline bool scan_i64(const char*& p, int64_t& out) noexcept {
    char* end;
    long long v = std::strtoll(p, &end, 10);
    if (end == p) return false;
    out = v;
    p = end;
    return true;
}

// A "nan" or "inf" converts but gives 0: such a value cannot be written as JSON.
inline bool scan_double(const char*& p, double& out) noexcept {
    char* end;
    double v = std::strtod(p, &end);
    if (end == p) return false;
    out = std::isfinite(v) ? v : 0.0;
    p = end;
    return true;
}

// Copies src into dst of cap bytes, cut to cap - 1 bytes, always NUL-terminated.
inline void copy_text(char* dst, size_t cap, const char* src) noexcept {
    if (cap == 0) return;
    size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Trims, in place, leading and trailing characters that isspace()
// classifies as white space.
inline void trim_whitespace(char* text) noexcept {
    size_t lead = 0;
    while (text[lead] && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
    if (lead) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
}

// Trims, in place, leading and trailing space, tab, line feed and carriage
// return; other control characters (vertical tab, form feed) stay, as the
// GPU tool's and the battery's texts want.
inline void trim_ws(char* text) noexcept {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (is_ws(text[0])) {
        size_t lead = 1;
        while (text[lead] && is_ws(text[lead])) ++lead;
        std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    }
    size_t n = std::strlen(text);
    while (n > 0 && is_ws(text[n - 1])) text[--n] = '\0';
}

}  // namespace tv::io
