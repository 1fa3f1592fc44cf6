#include "core/strbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

strbuf_allocator s_alloc = {std::malloc, std::realloc, std::free};

// Makes room for n more bytes and the NUL; false when the storage cannot grow,
// which cuts the document.
bool reserve(strbuf* b, uint64_t n) noexcept {
    uint64_t need = b->len + n + 1;
    if (need <= b->cap) return true;
    uint64_t cap = b->cap * 2;
    if (cap < need) cap = b->len + n + 1024;
    void* p = s_alloc.realloc(b->data, cap);
    if (!p) {
        b->cut = true;
        return false;
    }
    b->data = static_cast<char*>(p);
    b->cap = cap;
    return true;
}

// Escape text of each byte below 0x80 that JSON needs escaped, or null.
const char* escape_for(unsigned char c) noexcept {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: return nullptr;
    }
}

// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash. A table lets the common run of them go byte by byte
// with one load and one test.
struct plain_bytes {
    bool byte[256];
    constexpr plain_bytes() : byte() {
        for (int c = 0x20; c < 0x80; ++c) byte[c] = c != '"' && c != '\\';
    }
};
constexpr plain_bytes k_plain;

}  // namespace

strbuf_allocator& strbuf_alloc_hooks() noexcept { return s_alloc; }

size_t utf8_sequence(const unsigned char* s) noexcept {
    unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return (s[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = (c == 0xE0) ? 0xA0 : 0x80;  // no overlong forms
        unsigned char hi = (c == 0xED) ? 0x9F : 0xBF;  // no surrogates
        if (s[1] < lo || s[1] > hi) return 0;
        return (s[2] & 0xC0) == 0x80 ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = (c == 0xF0) ? 0x90 : 0x80;
        unsigned char hi = (c == 0xF4) ? 0x8F : 0xBF;  // nothing above U+10FFFF
        if (s[1] < lo || s[1] > hi) return 0;
        if ((s[2] & 0xC0) != 0x80) return 0;
        return (s[3] & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;
}

void strbuf_init(strbuf* b, uint64_t initial_cap) noexcept {
    b->len = 0;
    b->cut = false;
    b->data = static_cast<char*>(s_alloc.alloc(initial_cap));
    if (!b->data) {
        b->cap = 0;
        return;
    }
    b->cap = initial_cap;
    b->data[0] = '\0';
}

void strbuf_reset(strbuf* b) noexcept {
    b->len = 0;
    b->cut = false;
    if (b->data) b->data[0] = '\0';
}

void strbuf_free(strbuf* b) noexcept {
    if (b->data) s_alloc.release(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->cut = false;
}

void strbuf_append_n(strbuf* b, const char* text, size_t n) noexcept {
    if (!b->data || b->cut || !reserve(b, n)) return;
    std::memcpy(b->data + b->len, text, n);
    b->len += n;
    b->data[b->len] = '\0';
}

void strbuf_append(strbuf* b, const char* text) noexcept {
    if (!b->data || b->cut) return;
    strbuf_append_n(b, text, std::strlen(text));
}

void strbuf_printf(strbuf* b, const char* fmt, ...) noexcept {
    if (!b->data || b->cut) return;
    char scratch[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (!reserve(b, static_cast<uint64_t>(n))) return;
    if (n <= 255) {
        std::memcpy(b->data + b->len, scratch, static_cast<size_t>(n) + 1);
    } else {
        va_start(ap, fmt);
        std::vsnprintf(b->data + b->len, static_cast<size_t>(n) + 1, fmt, ap);
        va_end(ap);
    }
    b->len += static_cast<uint64_t>(n);
}

void strbuf_append_escaped_json(strbuf* b, const char* text) noexcept {
    if (!b->data || b->cut) return;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const auto* run = s;  // start of bytes to copy unchanged
    for (;;) {
        while (k_plain.byte[*s]) ++s;  // stops at the NUL too
        unsigned char c = *s;
        if (c == 0) break;
        size_t seq = c >= 0x80 ? utf8_sequence(s) : 0;
        if (seq) {
            s += seq;
            continue;
        }
        strbuf_append_n(b, reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
        if (c >= 0x80) {
            strbuf_append_n(b, "\\ufffd", 6);
        } else if (const char* esc = escape_for(c)) {
            strbuf_append(b, esc);
        } else {
            static const char hex[] = "0123456789abcdef";
            const char code[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            strbuf_append_n(b, code, sizeof code);
        }
        run = ++s;
    }
    strbuf_append_n(b, reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
}

namespace {

// Writes v in decimal, ending just before end; returns where the digits start.
char* digits(char* end, uint64_t v) noexcept {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

}  // namespace

void strbuf_append_u64(strbuf* b, uint64_t v) noexcept {
    char text[24];
    char* start = digits(text + sizeof text, v);
    strbuf_append_n(b, start, static_cast<size_t>(text + sizeof text - start));
}

void strbuf_append_i64(strbuf* b, int64_t v) noexcept {
    char text[24];
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char* start = digits(text + sizeof text, magnitude);
    if (v < 0) *--start = '-';
    strbuf_append_n(b, start, static_cast<size_t>(text + sizeof text - start));
}

// Rounds the exact binary value to nearest, ties to even, as printf does; only
// non-negative values below 1e15 take this path, the rest go through printf.
void strbuf_append_fixed(strbuf* b, double v, int decimals) noexcept {
    const uint64_t scale = decimals == 1 ? 10 : 100;
    if (!(v >= 0.0 && v < 1e15) || __builtin_signbit(v) || (decimals != 1 && decimals != 2)) {
        strbuf_printf(b, "%.*f", decimals, v);
        return;
    }
    uint64_t scaled = 0;  // v times scale, rounded
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    uint64_t exponent = bits >> 52;  // the sign bit is clear here
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (exponent) mantissa |= uint64_t{1} << 52;
    // v = mantissa / 2^shift; shift is above 0 for every value below 1e15.
    int shift = exponent ? 1075 - static_cast<int>(exponent) : 1074;
    if (mantissa && shift < 128) {  // beyond 127 the value rounds to 0
        unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * scale;
        unsigned __int128 q = product >> shift;
        unsigned __int128 rest = product - (q << shift);
        unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1))) ++q;
        scaled = static_cast<uint64_t>(q);
    }
    char text[32];
    char* end = text + sizeof text;
    char* p = end;
    uint64_t fraction = scaled % scale;
    for (int i = 0; i < decimals; ++i) {
        *--p = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    *--p = '.';
    p = digits(p, scaled / scale);
    strbuf_append_n(b, p, static_cast<size_t>(end - p));
}
