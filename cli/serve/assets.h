// The dashboard's files, embedded in the binary when it is built.
#pragma once

#include <cstddef>
#include <string>

namespace telvar_serve {

struct asset {
    const char* path;  // as requested, e.g. "/app.js"; the page itself is "/"
    const char* type;  // Content-Type
    const unsigned char* data;
    size_t size;
};

// The file served at path, or null.
const asset* find_asset(const std::string& path);

}  // namespace telvar_serve
