#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace telvar_cli {

void print_json(const char* text, bool pretty) {
    if (text == nullptr) throw failure("the library returned no text");
    auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) throw failure("the library returned text that is not valid JSON");
    std::string out = pretty ? doc.dump(2) : std::string(text);
    out += '\n';
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        throw failure(std::string("cannot write the output: ") + std::strerror(errno));
    }
}

}  // namespace telvar_cli
