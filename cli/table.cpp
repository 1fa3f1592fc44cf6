/*
 * Turns JSON into text for a terminal: an array of objects becomes a table, a single object
 * becomes lines of key and value. render_table() works in three passes over strings: collect()
 * formats each row through cell(), then the widest entry of each column is measured, then the
 * lines are padded and joined. Strings from the document pass inert() before they are measured, so
 * widths match what is printed. Nothing is kept between calls.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace telvar_cli {
namespace {

using json = nlohmann::ordered_json;

// Divides by 1024 until the value fits a unit: 1536 is divided once and prints as "1.5K".
std::string format_scaled(double value, const char* suffix) {
    static const char k_units[] = "BKMGTPE";
    // Negated so that NaN, which fails every comparison, also gives "0B", as zero and negative
    // values do.
    if (!(value > 0)) return std::string("0B") + suffix;
    if (value < 1024) {
        char text[32];
        // Rounded down, so 1023.7 prints as "1023B" and not as 1024 of a unit that ends at 1023.
        std::snprintf(text, sizeof text, "%.0fB%s", std::floor(value), suffix);
        return text;
    }
    int u = 0;
    // Stops at index 6, the last letter of k_units, however large the value.
    while (value >= 1024 && u < 6) {
        value /= 1024;
        ++u;
    }
    char text[32];
    // Rounding may reach the next unit: 1023.96K is 1.0M.
    if (value < 99.95) {
        std::snprintf(text, sizeof text, "%.1f%c%s", value, k_units[u], suffix);
    } else if (value < 1023.5 || u == 6) {
        // From 99.95 up one decimal would print as "100.0", so the decimal is dropped. At the last
        // unit there is no next one, and the number just grows.
        std::snprintf(text, sizeof text, "%.0f%c%s", value, k_units[u], suffix);
    } else {
        // Here u is at most 5, so u + 1 still names a letter.
        std::snprintf(text, sizeof text, "1.0%c%s", k_units[u + 1], suffix);
    }
    return text;
}

std::string plain(const json& value) {
    if (value.is_string()) return inert(value.get<std::string>());
    if (value.is_null()) return "-";
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    if (value.is_number_float()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", value.get<double>());
        return text;
    }
    return value.dump();
}

// Elements without an "address" are skipped without leaving a stray comma; a list with nothing to
// show gives "-".
std::string addresses(const json& list) {
    std::string out;
    for (const json& a : list) {
        if (!a.is_object() || !a.contains("address")) continue;
        if (!out.empty()) out += ",";
        out += plain(a["address"]);
        if (a.contains("prefix")) out += "/" + plain(a["prefix"]);
    }
    return out.empty() ? "-" : out;
}

bool ends_with(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The column's unit applies to numbers only: a null in a bytes column still shows "-", and a
// string shows as itself.
std::string cell(const json& row, const column& col) {
    // Must come before row[col.key]: on a const object, operator[] requires the key to exist.
    if (!row.is_object() || !row.contains(col.key)) return "-";
    const json& value = row[col.key];
    if (col.as == unit::addresses && value.is_array()) return addresses(value);
    if (!value.is_number()) return plain(value);
    const double v = value.get<double>();
    switch (col.as) {
    case unit::bytes:
        return human_bytes(v);
    case unit::rate:
        return human_rate(v);
    case unit::percent: {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v);
        return text;
    }
    case unit::text:
    case unit::number:
    case unit::addresses:
        break;
    }
    return plain(value);
}

void collect(const json& rows, const std::vector<column>& columns, bool nested, int depth,
             std::vector<std::vector<std::string>>& out) {
    if (!rows.is_array()) return;
    for (const json& row : rows) {
        std::vector<std::string> cells;
        for (const column& col : columns) cells.push_back(cell(row, col));
        // Indented before the widths are measured, so the column grows with the depth: a
        // grandchild, depth 2, gets four spaces.
        if (nested && !cells.empty()) cells.back().insert(0, static_cast<size_t>(depth) * 2, ' ');
        // The parent goes in before the recursion, which puts its children directly below it.
        out.push_back(std::move(cells));
        if (nested && row.is_object() && row.contains("children")) {
            collect(row["children"], columns, nested, depth + 1, out);
        }
    }
}

size_t width(const std::string& text) { return text_width(text); }

}  // namespace

std::string inert(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Single-byte controls become one '?'; a two-byte C1 control also becomes one, so the text
        // keeps its width.
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080..U+009F, the C1 controls in UTF-8
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t text_width(std::string_view text) {
    size_t n = 0;
    // Adds 1 for each byte that starts a character: "é", bytes C3 A9, counts once.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut_to_width(std::string_view text, size_t columns) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // n++ runs on starting bytes only. With columns 2, "aéb" is cut when 'b' arrives and n is
        // already 2, which leaves "aé" whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == columns) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

std::string human_bytes(double bytes) { return format_scaled(bytes, ""); }
std::string human_rate(double bytes_per_sec) { return format_scaled(bytes_per_sec, "/s"); }

std::string render_table(const json& rows, const std::vector<column>& columns, bool nested,
                         size_t max_width) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> titles;
    for (const column& col : columns) titles.push_back(col.title);
    // The titles are the first line, so they count towards the widths and take their column's
    // alignment.
    lines.push_back(titles);
    collect(rows, columns, nested, 0, lines);

    std::vector<size_t> widths(columns.size(), 0);
    for (const auto& line : lines) {
        for (size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], width(line[c]));
    }
    std::string out;
    for (const auto& line : lines) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c) {
            const bool last = c + 1 == line.size();
            const std::string pad(widths[c] - width(line[c]), ' ');
            if (c > 0) text += "  ";
            if (columns[c].as == unit::text || columns[c].as == unit::addresses) {
                text += line[c];
                // The last column gets no padding, so lines carry no trailing spaces.
                if (!last) text += pad;
            } else {
                text += pad + line[c];
            }
        }
        out += (max_width > 0 ? cut_to_width(text, max_width) : text) + "\n";
    }
    return out;
}

std::string render_fields(const json& object, const std::vector<std::string>& byte_keys) {
    if (!object.is_object()) return plain(object) + "\n";
    size_t key_width = 0;
    for (const auto& item : object.items()) key_width = std::max(key_width, width(item.key()));
    std::string out;
    for (const auto& item : object.items()) {
        const bool bytes = std::find(byte_keys.begin(), byte_keys.end(), item.key()) !=
                           byte_keys.end();
        const bool number = item.value().is_number();
        std::string value = plain(item.value());
        if (number && bytes) value = human_bytes(item.value().get<double>());
        // Tested after byte_keys, so a key that matches both shows as a rate.
        if (number && ends_with(item.key(), "_bytes_sec")) {
            value = human_rate(item.value().get<double>());
        }
        // The width comes from the raw key; inert() keeps it, so the subtraction cannot go below
        // zero.
        out += inert(item.key()) + std::string(key_width - width(item.key()) + 2, ' ') + value + "\n";
    }
    return out;
}

}  // namespace telvar_cli
