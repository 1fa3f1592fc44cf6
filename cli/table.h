// Tables for people: aligned columns with sizes and rates in human units, as
// df -h and free -h print them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace telvar_cli {

enum class unit {
    text,     // as it stands, left-aligned
    number,   // as it stands, right-aligned
    bytes,    // 1.5G
    rate,     // bytes per second: 12.3M/s
    percent,  // one decimal: 12.5
    addresses,  // an array of {"address","prefix"}, left-aligned: 10.0.0.2/24,fe80::1/64
};

struct column {
    const char* title;
    const char* key;
    unit as;
};

// 1024-based with one letter as df -h writes it: "0B", "512B", "1.5K",
// "12.3M", "512M", "1.0G". One decimal below 100, none from 100 up.
std::string human_bytes(double bytes);
// The same, per second: "12.3M/s".
std::string human_rate(double bytes_per_sec);

// The text with every control character (C0, DEL and C1) shown as '?', as
// ps shows them: a name can then neither move the cursor nor split a row.
std::string inert(std::string_view text);

// Columns a terminal gives the text: one per character (UTF-8 continuation
// bytes take none).
size_t text_width(std::string_view text);

// The text cut to at most columns characters, never inside one.
std::string cut_to_width(std::string_view text, size_t columns);

// One row per element of a JSON array of objects, under a line of titles.
// Text columns are left-aligned and numbers right-aligned, two spaces apart,
// the last column unpadded; a missing or null value shows as "-". With
// nested, each element's "children" follow it, the last column indented two
// spaces per level. Every cell is shown inert. With max_width above 0 each
// line is cut to that many columns (a terminal's width).
std::string render_table(const nlohmann::ordered_json& rows, const std::vector<column>& columns,
                         bool nested, size_t max_width = 0);

// An object as lines of "key  value", keys aligned, the keys named in
// byte_keys in human units, and so the rates whose keys end in _bytes_sec.
std::string render_fields(const nlohmann::ordered_json& object,
                          const std::vector<std::string>& byte_keys);

}  // namespace telvar_cli
