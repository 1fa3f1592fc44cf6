/*
 * Turns a raw request target into a decoded path and a list of name and value pairs in their
 * order, repeated names included. parse_target first refuses unusable characters, then splits the
 * raw text and has decode handle each piece. Splitting must come first: a %26 inside a value
 * becomes '&' without starting a new parameter. On false, error holds the reason and out may be
 * partly filled, so it must not be used.
 */
#include "request.h"

namespace telvar_serve {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decode(const std::string& raw, size_t begin, size_t end, bool plus_is_space,
            std::string& out, std::string& error) {
    out.clear();
    for (size_t i = begin; i < end; ++i) {
        char c = raw[i];
        if (c == '%') {
            // Both digits must lie within this piece, so an escape cannot borrow characters from
            // beyond the '&' or '=' that ends it.
            if (i + 2 >= end) {
                error = "bad percent-escape in the request target";
                return false;
            }
            int h = hex_value(raw[i + 1]);
            int l = hex_value(raw[i + 2]);
            if (h < 0 || l < 0) {
                error = "bad percent-escape in the request target";
                return false;
            }
            // For "%2F" the digits 2 and 15 give 2 * 16 + 15 = 47, a '/', which in a path then
            // looks like any other slash.
            char byte = static_cast<char>(h * 16 + l);
            if (byte == '\0') {
                error = "NUL byte in the request target";
                return false;
            }
            out += byte;
            // Skips the two digits; the loop's own step skips the '%'.
            i += 2;
        } else if (plus_is_space && c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

}  // namespace

bool parse_target(const std::string& raw, target& out, std::string& error) {
    out.path.clear();
    out.query.clear();
    if (raw.empty() || raw[0] != '/') {
        error = "the request target must start with '/'";
        return false;
    }
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative
        // and count as control bytes.
        if (u < 0x20 || u == 0x7f) {
            error = "control byte in the request target";
            return false;
        }
    }
    const size_t question = raw.find('?');
    const size_t path_end = question == std::string::npos ? raw.size() : question;
    // A fragment never reaches a server; one that does is ignored like a browser would.
    if (!decode(raw, 0, path_end, false, out.path, error)) return false;
    if (question == std::string::npos) return true;
    const size_t hash = raw.find('#', question);
    const size_t end = hash == std::string::npos ? raw.size() : hash;
    size_t start = question + 1;
    while (start <= end) {
        size_t amp = raw.find('&', start);
        if (amp == std::string::npos || amp > end) amp = end;
        // Empty pieces are skipped and do not count towards the limit, so "a=1&&b=2&" gives two
        // parameters.
        if (amp > start) {
            if (out.query.size() == k_max_query_params) {
                error = "more than " + std::to_string(k_max_query_params) + " query parameters";
                return false;
            }
            size_t eq = raw.find('=', start);
            // A piece without '=' is a name with an empty value. Only the first '=' splits, so
            // "a=b=c" gives "a" and "b=c".
            if (eq == std::string::npos || eq > amp) eq = amp;
            std::string name, value;
            if (!decode(raw, start, eq, true, name, error)) return false;
            if (eq < amp && !decode(raw, eq + 1, amp, true, value, error)) return false;
            out.query.emplace_back(std::move(name), std::move(value));
        }
        // When amp was set to end, this moves start past it and ends the loop.
        start = amp + 1;
    }
    return true;
}

}  // namespace telvar_serve
