/*
 * Builds a metric name by copying prefix, key and suffix in turn, checking the room before each
 * write; on false, out may hold an unfinished name.
 */
#include "collectors/families.h"

#include <cstring>

namespace tv {

bool key_metric_name(char* out, size_t cap, const char* prefix, const char* key, size_t key_len,
                     const char* suffix) noexcept {
    size_t n = std::strlen(prefix);
    if (key_len == 0 || n >= cap) return false;
    std::memcpy(out, prefix, n);
    for (size_t i = 0; i < key_len; ++i) {
        char c = key[i];
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
        if (c == '(') {
            c = '_';
        } else if (c == ')') {
            // Dropped, and accepted only at the end: Active(anon) gives Active_anon, while a(b)c
            // is refused.
            if (i + 1 != key_len) return false;
            continue;
        } else if (!word) {
            return false;
        }
        if (n + 1 >= cap) return false;
        out[n++] = c;
    }
    size_t s = std::strlen(suffix);
    // Strictly below cap, since the copy includes the suffix's terminator.
    if (n + s >= cap) return false;
    std::memcpy(out + n, suffix, s + 1);
    return true;
}

}  // namespace tv
