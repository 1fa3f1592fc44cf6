// Writing the command's output: JSON documents and text for people.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace telvar_cli {

// A failure at run time; main prints its text as one line and exits with 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes one JSON document and a line break, then flushes, so that repeated
// documents form JSON Lines that a reader gets one at a time. The text is
// checked first: standard output only ever receives valid JSON. With pretty
// the document is indented by two spaces per level, keys in their order.
void print_json(const char* text, bool pretty);

// Writes text as it stands and flushes.
void print_text(const std::string& text);

// The width of the terminal standard output writes to; 0 when it is not a
// terminal (piped or redirected), so that nothing is cut.
size_t output_columns();

// The library's text as a JSON value, keys in their order; failure when it
// is missing or not JSON.
nlohmann::ordered_json parse_json(const char* text);

}  // namespace telvar_cli
