// Leaving the command's own process out of a filtered process list or tree,
// as pgrep does: its command line holds the filter text, so it would always
// match.
#pragma once

#include <string>
#include <string_view>

namespace telvar_cli {

// The JSON array doc (a process list, or a tree whose nodes have
// "children") without the element whose "pid" is pid; in a tree its children
// take its place. When limit is above 0, at most limit elements of the outer
// array are kept. Everything else is copied byte for byte. Text that is not
// an array comes back unchanged.
std::string without_process(std::string_view doc, long long pid, long long limit);

// The same, and with reverse every array (the outer one and each
// "children") in the opposite order before limit is applied. pid -1 leaves
// nothing out.
std::string edit_list(std::string_view doc, long long pid, long long limit, bool reverse);

}  // namespace telvar_cli
