// Growable NUL-terminated output text and the JSON writing primitives that
// every serialiser is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct strbuf {
    char* data;    // null: no storage, every write is swallowed
    uint64_t len;  // bytes of text, without the NUL
    uint64_t cap;  // bytes of storage
    // Set when the storage could not grow for a piece: the document is
    // incomplete, so the rest of it is swallowed until the next reset.
    bool cut;
};

void strbuf_init(strbuf* b, uint64_t initial_cap) noexcept;
void strbuf_reset(strbuf* b) noexcept;
void strbuf_free(strbuf* b) noexcept;

void strbuf_append(strbuf* b, const char* text) noexcept;
// Appends n bytes; the text need not be NUL-terminated.
void strbuf_append_n(strbuf* b, const char* text, size_t n) noexcept;
void strbuf_printf(strbuf* b, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// JSON string escaping without the surrounding quotes. Well-formed UTF-8 is
// copied; any byte that is not part of a well-formed sequence becomes \ufffd,
// so the output is always valid UTF-8 and valid JSON.
void strbuf_append_escaped_json(strbuf* b, const char* text) noexcept;

// Length of the well-formed UTF-8 sequence that starts at s (RFC 3629), or 0.
size_t utf8_sequence(const unsigned char* s) noexcept;

// Appends a string literal without measuring it.
template <size_t N>
inline void strbuf_append_literal(strbuf* b, const char (&text)[N]) noexcept {
    // Where there is room, a copy of known size the compiler writes in place;
    // the literal's own NUL ends the text.
    if (b->data && !b->cut && b->len + N <= b->cap) {
        std::memcpy(b->data + b->len, text, N);
        b->len += N - 1;
        return;
    }
    strbuf_append_n(b, text, N - 1);
}

// The same text as printf's "%llu", "%lld" and "%.1f" / "%.2f" (decimals 1 or
// 2), written without printf: the process list writes thousands of numbers.
void strbuf_append_u64(strbuf* b, uint64_t v) noexcept;
void strbuf_append_i64(strbuf* b, int64_t v) noexcept;
void strbuf_append_fixed(strbuf* b, double v, int decimals) noexcept;

// The text of a buffer, or the fallback when the buffer has no storage or
// its document was cut short (a text with a piece missing is no JSON).
inline const char* strbuf_text_or(const strbuf* b, const char* fallback) noexcept {
    return b->data && !b->cut ? b->data : fallback;
}

// Allocation seam: tests replace these to make growth or setup fail.
struct strbuf_allocator {
    void* (*alloc)(size_t);
    void* (*realloc)(void*, size_t);
    void (*release)(void*);
};
strbuf_allocator& strbuf_alloc_hooks() noexcept;
