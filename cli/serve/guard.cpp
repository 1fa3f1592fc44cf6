/*
 * Reduces a Host header to a lower-case name for an allow-list lookup, compares secrets byte by
 * byte without an early exit, and draws random tokens. Nothing is kept between calls. Failure is
 * an empty string or false, so a malformed header and an empty expected secret both end in
 * refusal.
 */
#include "guard.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>

namespace telvar_serve {

std::string host_name(const std::string& header) {
    std::string host;
    size_t port_at = std::string::npos;
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        if (close == std::string::npos) return {};
        host = header.substr(0, close + 1);
        if (close + 1 < header.size()) {
            if (header[close + 1] != ':') return {};
            port_at = close + 2;
        }
    } else {
        const size_t colon = header.find(':');
        host = header.substr(0, colon);
        if (colon != std::string::npos) port_at = colon + 1;
    }
    if (port_at != std::string::npos) {
        // An empty port ("localhost:") and one longer than five digits fail. An unbracketed "::1"
        // fails too: its port would start after the first colon, and the next character is no
        // digit.
        if (port_at == header.size() || header.size() - port_at > 5) return {};
        for (size_t i = port_at; i < header.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(header[i]))) return {};
        }
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

bool host_allowed(const std::string& header, const std::vector<std::string>& allowed) {
    const std::string host = host_name(header);
    if (host.empty()) return false;
    for (const std::string& name : allowed) {
        // The entries are compared as they stand, so they must be in lower case and carry no port.
        if (host == name) return true;
    }
    return false;
}

bool same_secret(const std::string& given, const std::string& expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0 && !expected.empty();
}

std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // The kernel may give fewer bytes than asked for, so the loop goes on from got.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

}  // namespace telvar_serve
