#include "own_process.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace telvar_cli {
namespace {

// A small scanner over the library's JSON: it finds where values end and
// reads the "pid" and "children" members, copying everything else as text.
class scanner {
public:
    scanner(std::string_view text, long long pid, bool reverse)
        : s_(text), pid_(pid), reverse_(reverse) {}

    // At '[': appends the kept elements of the array, returns past ']'.
    size_t array(size_t i, std::vector<std::string>& out) {
        i = space(i + 1);
        if (at(i) == ']') return i + 1;
        for (;;) {
            // Only objects can be the process to leave out; object appends to out itself, while
            // other values are copied here.
            size_t end = at(i) == '{' ? object(i, out) : value_end(i);
            if (at(i) != '{') out.emplace_back(s_.substr(i, end - i));
            i = space(end);
            if (at(i) == ',') {
                i = space(i + 1);
                continue;
            }
            return i + 1;  // ']' (or the end of a cut-off text)
        }
    }

    bool ok() const { return ok_; }

private:
    char at(size_t i) {
        if (i >= s_.size()) {
            // The NUL returned with this matches none of the characters the callers look for, so
            // their loops end without a bounds check of their own.
            ok_ = false;
            return '\0';
        }
        return s_[i];
    }

    size_t space(size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\t' || s_[i] == '\r'))
            ++i;
        return i;
    }

    size_t string_end(size_t i) {
        for (++i; i < s_.size(); ++i) {
            if (s_[i] == '\\') {
                // Steps over the escaped character, so the quote in \" does not end the string.
                ++i;
            } else if (s_[i] == '"') {
                return i + 1;
            }
        }
        ok_ = false;
        return s_.size();
    }

    size_t value_end(size_t i) {
        if (at(i) == '"') return string_end(i);
        // Numbers, true, false and null have no closing mark; they run up to the next comma or
        // closing bracket, which is left for the caller.
        if (at(i) != '{' && at(i) != '[') {
            while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
            return i;
        }
        int depth = 0;
        for (; i < s_.size(); ++i) {
            char c = s_[i];
            if (c == '"') {
                // Brackets inside strings must not change depth. string_end returns the index past
                // the quote and the loop adds one more, hence the minus one.
                i = string_end(i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        ok_ = false;
        return s_.size();
    }

    // At '{': appends the object, or its children in its place when it is
    // the process to leave out; returns past '}'.
    size_t object(size_t i, std::vector<std::string>& out) {
        std::string text = "{";
        std::vector<std::string> children;
        long long own = LLONG_MIN;  // no "pid" member
        i = space(i + 1);
        while (ok_ && at(i) == '"') {
            const size_t key_start = i;
            const size_t key_end = string_end(i);
            const std::string_view key = s_.substr(key_start + 1, key_end - key_start - 2);
            const size_t value_start = space(space(key_end) + 1);  // past ':'
            size_t end;
            if (key == "children" && at(value_start) == '[') {
                end = array(value_start, children);
                if (reverse_) std::reverse(children.begin(), children.end());
                text += std::string(s_.substr(key_start, value_start - key_start)) + "[";
                for (size_t c = 0; c < children.size(); ++c) text += (c ? "," : "") + children[c];
                text += "]";
            } else {
                end = value_end(value_start);
                if (key == "pid") own = std::strtoll(std::string(s_.substr(value_start, end - value_start)).c_str(), nullptr, 10);
                text += s_.substr(key_start, end - key_start);
            }
            i = space(end);
            if (at(i) != ',') break;
            text += ",";
            i = space(i + 1);
        }
        text += "}";
        if (own == pid_) {
            for (std::string& child : children) out.push_back(std::move(child));
        } else {
            out.push_back(std::move(text));
        }
        return i + 1;
    }

    std::string_view s_;
    long long pid_;
    bool reverse_;
    bool ok_ = true;
};

}  // namespace

std::string without_process(std::string_view doc, long long pid, long long limit) {
    return edit_list(doc, pid, limit, false);
}

std::string edit_list(std::string_view doc, long long pid, long long limit, bool reverse) {
    size_t start = 0;
    while (start < doc.size() && doc[start] != '[') {
        if (doc[start] != ' ' && doc[start] != '\n') return std::string(doc);
        ++start;
    }
    if (start == doc.size()) return std::string(doc);
    scanner scan(doc, pid, reverse);
    std::vector<std::string> kept;
    scan.array(start, kept);
    if (!scan.ok()) return std::string(doc);
    if (reverse) std::reverse(kept.begin(), kept.end());
    std::string out = "[";
    for (size_t i = 0; i < kept.size() && (limit <= 0 || static_cast<long long>(i) < limit); ++i) {
        out += (i ? "," : "") + kept[i];
    }
    out += "]";
    return out;
}

}  // namespace telvar_cli
