/*
 * Narrows a JSON process list to one cgroup and checks the paths that name such a cgroup. The
 * filter cuts the list's text into its elements, parses each one just for its pid, reads that
 * process's cgroup file and copies the element's own bytes when a line of the file matches. It
 * does not check its path argument, so the two path checks are for the caller to make first. No
 * state is kept between calls.
 */
#include "cgroup_filter.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace telvar_serve {
namespace {

// The v1 controllers whose hierarchies the cgroup list walks.
bool listed_controller(const std::string& list) {
    size_t start = 0;
    // With <= an empty last name is still looked at, and start then passes the size, which ends
    // the loop. Whole names are compared: "cpu,cpuacct" matches on its second, "cpuset" not at
    // all.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        if (name == "memory" || name == "cpuacct" || name == "pids" || name == "blkio") return true;
        start = end + 1;
    }
    return false;
}

bool within(const std::string& cgroup, const std::string& path) {
    // The root ends in the slash that the test below expects after the prefix, so "/a" would fail
    // there.
    if (path == "/") return true;
    // The prefix must end at a component: "/a/b" is within "/a", "/ab" is not.
    return cgroup.compare(0, path.size(), path) == 0 &&
           (cgroup.size() == path.size() || cgroup[path.size()] == '/');
}

// Where each element of the top-level array starts and ends.
std::vector<std::pair<size_t, size_t>> elements(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> spans;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string must not change the depth, nor an escaped quote end the string.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Depth 1 is inside the outer array: [{"a":[1]},{}] gives the spans 1 to 10 and 11 to
            // 13, ends excluded. Bare numbers and strings get no span.
            if (depth == 1) start = i;
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
            if (depth == 1) spans.emplace_back(start, i + 1);
        }
    }
    return spans;
}

std::string cgroup_file_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    // A process that has ended leaves no file to open; the text is then empty and matches no
    // cgroup.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool is_cgroup_path(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() > k_max_cgroup_path) return false;
    if (path == "/") return true;
    size_t start = 1;
    for (;;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        // A trailing slash leaves an empty last part, so "/a/" is refused here.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool lists_cgroup(const std::string& cgroups_json, const std::string& path) {
    // With exceptions off, malformed text gives a discarded value, which is not an array.
    auto rows = nlohmann::json::parse(cgroups_json, nullptr, false);
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        auto it = row.find("path");
        if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == path)
            return true;
    }
    return false;
}

bool places_in_cgroup(const std::string& cgroup_file, const std::string& path) {
    size_t start = 0;
    while (start < cgroup_file.size()) {
        size_t end = cgroup_file.find('\n', start);
        if (end == std::string::npos) end = cgroup_file.size();
        const std::string line = cgroup_file.substr(start, end - start);
        start = end + 1;
        // "ID:CONTROLLERS:PATH", and the path may hold colons of its own.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool unified = line.compare(0, first, "0") == 0 && controllers.empty();
        if (!unified && !listed_controller(controllers)) continue;
        // One matching hierarchy is enough, even if others place the process elsewhere.
        if (within(line.substr(second + 1), path)) return true;
    }
    return false;
}

std::string processes_in_cgroup(const char* list_json, const std::string& path, long limit) {
    const std::string text = list_json ? list_json : "";
    std::string out = "[";
    long kept = 0;
    for (const auto& [begin, end] : elements(text)) {
        // Tested before the parse, so no more /proc files are read once the limit is reached.
        if (limit > 0 && kept == limit) break;
        auto record = nlohmann::json::parse(text.begin() + static_cast<long>(begin),
                                            text.begin() + static_cast<long>(end), nullptr, false);
        if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer())
            continue;
        if (!places_in_cgroup(cgroup_file_of(record["pid"].get<long>()), path)) continue;
        if (kept++) out += ',';
        out.append(text, begin, end - begin);
    }
    return out + "]";
}

}  // namespace telvar_serve
