#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telvar_cli {

nlohmann::ordered_json parse_json(const char* text) {
    if (text == nullptr) throw failure("the library returned no text");
    auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) throw failure("the library returned text that is not valid JSON");
    return doc;
}

void print_text(const std::string& out) {
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        throw failure(std::string("cannot write the output: ") + std::strerror(errno));
    }
}

void print_json(const char* text, bool pretty) {
    // Checking without building the document: a list of thousands of
    // sockets costs more to build than to print.
    if (!pretty && text != nullptr && nlohmann::ordered_json::accept(text)) {
        print_text(std::string(text) + "\n");
        return;
    }
    auto doc = parse_json(text);
    print_text((pretty ? doc.dump(2) : std::string(text)) + "\n");
}

}  // namespace telvar_cli
