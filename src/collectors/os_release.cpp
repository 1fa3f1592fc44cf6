/*
 * Turns the os-release file into two metrics families: an info family with one label per known
 * key, and a gauge with the leading number of the version. read_release fills one fixed slot of
 * s_values per key, passing each value through os_release_value to take off quotes and escapes.
 * The labels point straight into those static slots, which the next read overwrites. The file in
 * /etc is tried first, the one in /usr/lib only when that does not open.
 */
#include "collectors/os_release.h"

#include <cstdlib>
#include <cstring>

#include "collectors/families.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

// The keys the info family carries, in the order of its labels.
const char* const kKeys[] = {"BUILD_ID",   "ID",      "ID_LIKE",    "IMAGE_ID",
                             "IMAGE_VERSION", "NAME", "PRETTY_NAME", "VARIANT",
                             "VARIANT_ID", "VERSION", "VERSION_CODENAME", "VERSION_ID"};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];
// Positions in kKeys, and so in s_values; they have to move with any change to the order of the
// keys.
enum { kId = 1, kIdLike = 2, kName = 5, kVersionId = 11 };

char s_values[kKeyCount][256];

bool read_release(const char* path) noexcept {
    io::LineReader file = shared_lines(path);
    if (!file.ok()) return false;
    // Cleared only once a file is open, so a key the file lacks shows as empty rather than with
    // the value of an earlier read.
    for (auto& v : s_values) v[0] = '\0';
    char line[512];
    while (file.next(line, sizeof line)) {
        const char* eq = std::strchr(line, '=');
        if (!eq) continue;
        size_t n = static_cast<size_t>(eq - line);
        // Length and bytes must both match, so "ID_LIKE=" does not fill the slot of ID. A key
        // given twice keeps its last value.
        for (int k = 0; k < kKeyCount; ++k)
            if (std::strlen(kKeys[k]) == n && std::memcmp(line, kKeys[k], n) == 0)
                os_release_value(eq + 1, s_values[k], sizeof s_values[k]);
    }
    return true;
}

// Lower case, as the label names are.
void label_name(const char* key, char* out) noexcept {
    for (; *key; ++key, ++out) *out = (*key >= 'A' && *key <= 'Z') ? static_cast<char>(*key + 32) : *key;
    *out = '\0';
}

}  // namespace

// cap must be at least 1, as the terminator is written in every case.
void os_release_value(const char* text, char* out, size_t cap) noexcept {
    size_t n = 0;
    char quote = (*text == '"' || *text == '\'') ? *text++ : '\0';
    for (; *text && *text != '\n' && n + 1 < cap; ++text) {
        if (quote && *text == quote) break;
        // Stepping over the backslash copies the next character unseen by the quote test above, so
        // "a\"b" gives a"b. In single quotes a backslash is an ordinary character.
        if (quote == '"' && *text == '\\' && text[1] && text[1] != '\n') ++text;
        out[n++] = *text;
    }
    // Unquoted values end at trailing white space.
    while (!quote && n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r')) --n;
    out[n] = '\0';
}

void write_os_release_metrics(Exposition& e) noexcept {
    if (!read_release("/etc/os-release") && !read_release("/usr/lib/os-release")) return;
    static char names[kKeyCount][24];
    expo_label l[kKeyCount];
    for (int k = 0; k < kKeyCount; ++k) {
        label_name(kKeys[k], names[k]);
        l[k] = {names[k], s_values[k]};
    }
    if (family_of_set(e, "telvar_os_release", expo_type::info, "node_os_info", expo_type::gauge,
                      nullptr, "The operating system's release, as os-release names it."))
        e.sample(l, kKeyCount, uint64_t{1});
    // The version's leading number: 12 of "12", 22.04 of "22.04".
    char* end;
    double version = std::strtod(s_values[kVersionId], &end);
    // No version family when the text does not start with a number, as with an empty value. strtod
    // also accepts "nan" and "inf": the comparison with itself drops the first, the bounds drop
    // the second.
    if (end == s_values[kVersionId] || !(version == version) || version > 1e300 || version < -1e300)
        return;
    e.family("telvar_os_version", "node_os_version", expo_type::gauge, nullptr,
             "The operating system's version as a number.");
    expo_label v[] = {{"id", s_values[kId]}, {"id_like", s_values[kIdLike]}, {"name", s_values[kName]}};
    e.sample(v, 3, version);
}

}  // namespace tv
