// The files of a build made without Node.js and npm: the dashboard could not
// be bundled, so "/" says so and how to get it; every other route works. The
// server fills in the page's meta line where the marker stands, as in the bundle.
#include <string>

#include "serve/assets.h"

namespace telvar_serve {
namespace {

const char k_page[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><!--telvar-meta--><title>telvar</title>"
    "<p>This telvar was built without its dashboard page: Node.js and npm were not found. "
    "Install them (apt-get install nodejs npm), then configure and build again. "
    "The JSON routes under /api/ and /metrics work as they are.</p></html>\n";

const asset k_assets[] = {
    {"/", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(k_page),
     sizeof k_page - 1},
};

}  // namespace

const asset* find_asset(const std::string& path) {
    for (const asset& a : k_assets) {
        if (path == a.path) return &a;
    }
    return nullptr;
}

}  // namespace telvar_serve
