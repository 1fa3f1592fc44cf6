/*
 * Joins a directory and an attribute name into a path, reads that file into a fixed or caller's
 * buffer, and turns the text into a number, a trimmed line or the value of a key. The public
 * readers all go through read_attr, which reports a failed open or read as false. The numeric
 * readers leave out unchanged on failure.
 */
#include "io/attr.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "io/parse.h"
#include "io/reader.h"

namespace tv::io {
namespace {

bool read_attr(const char* dir, const char* name, char* buf, size_t cap) noexcept {
    char path[512];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    // A cut path could name a different file, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    return read_file(path, buf, cap) >= 0;
}

}  // namespace

bool read_attr_i64(const char* dir, const char* name, int64_t& out) noexcept {
    char buf[64];
    if (!read_attr(dir, name, buf, sizeof buf)) return false;
    const char* p = buf;
    return scan_i64(p, out);
}

bool read_attr_u64(const char* dir, const char* name, uint64_t& out) noexcept {
    char buf[64];
    if (!read_attr(dir, name, buf, sizeof buf)) return false;
    const char* p = buf;
    // A negative text is no count.
    while (*p == ' ' || *p == '\t') ++p;
    // strtoull accepts a minus sign and would turn "-1" into 18446744073709551615.
    if (*p == '-') return false;
    return scan_u64(p, out);
}

bool read_attr_text(const char* dir, const char* name, char* out, size_t cap) noexcept {
    if (cap == 0) return false;
    if (!read_attr(dir, name, out, cap)) {
        // A path that is too long fails before the buffer is written, so the text is emptied here.
        out[0] = '\0';
        return false;
    }
    if (char* nl = std::strchr(out, '\n')) *nl = '\0';
    size_t n = std::strlen(out);
    while (n && std::isspace(static_cast<unsigned char>(out[n - 1]))) out[--n] = '\0';
    return n > 0;
}

bool read_attr_key(const char* dir, const char* name, const char* key, char* out,
                   size_t cap) noexcept {
    char text[4096];
    if (cap == 0 || !read_attr(dir, name, text, sizeof text)) return false;
    size_t n = std::strlen(key);
    for (const char* line = text; *line;) {
        const char* end = std::strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : std::strlen(line);
        // The '=' must follow the key directly, so DEV does not match "DEVNAME=sda". For DEVNAME
        // the value has 11 - 7 - 1 = 3 bytes.
        if (len > n && std::strncmp(line, key, n) == 0 && line[n] == '=') {
            size_t v = len - n - 1;
            if (v == 0) return false;
            if (v >= cap) v = cap - 1;
            std::memcpy(out, line + n + 1, v);
            out[v] = '\0';
            return true;
        }
        if (!end) break;
        line = end + 1;
    }
    return false;
}

}  // namespace tv::io
