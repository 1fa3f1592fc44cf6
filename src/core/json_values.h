// Values of the added documents, where a figure the machine does not have is
// written as null.
#pragma once

#include <cstdint>

#include "core/optional.h"
#include "core/strbuf.h"

namespace tv {

inline void json_null(strbuf* b) noexcept { strbuf_append_literal(b, "null"); }

inline void json_u64_or_null(strbuf* b, bool known, uint64_t v) noexcept {
    if (known)
        strbuf_append_u64(b, v);
    else
        json_null(b);
}

inline void json_fixed_or_null(strbuf* b, bool known, double v, int decimals) noexcept {
    if (known)
        strbuf_append_fixed(b, v, decimals);
    else
        json_null(b);
}

// The one writer of a value that may be absent.
inline void json_or_null(strbuf* b, opt_u64 v) noexcept { json_u64_or_null(b, v.has, v.v); }
inline void json_or_null(strbuf* b, opt_f64 v, int decimals) noexcept {
    json_fixed_or_null(b, v.has, v.v, decimals);
}

// A quoted, escaped string, or null for a null pointer.
inline void json_text_or_null(strbuf* b, const char* text) noexcept {
    if (!text) {
        json_null(b);
        return;
    }
    strbuf_append_literal(b, "\"");
    strbuf_append_escaped_json(b, text);
    strbuf_append_literal(b, "\"");
}

inline void json_bool(strbuf* b, bool v) noexcept {
    if (v)
        strbuf_append_literal(b, "true");
    else
        strbuf_append_literal(b, "false");
}

// A tri-state flag read from a file: 1, 0, or -1 when unknown (null).
inline void json_flag_or_null(strbuf* b, int flag) noexcept {
    if (flag < 0)
        json_null(b);
    else
        json_bool(b, flag != 0);
}

// Operations per second over elapsed seconds, two decimals.
inline void json_rate(strbuf* b, uint64_t diff, double elapsed) noexcept {
    strbuf_append_fixed(b, static_cast<double>(diff) / elapsed, 2);
}

}  // namespace tv
