// Shared helpers of the tests: fixture roots, temporary trees, the system-call
// seam and JSON checks.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/exposition.h"
#include "core/strbuf.h"
#include "io/reader.h"
#include "io/sys.h"
#include "process_count.h"

namespace tvtest {

// Points the file-reading layer at tests/fixtures/<name> for one scope.
class FixtureRoot {
public:
    explicit FixtureRoot(const std::string& name) {
        std::string root = std::string(TELVAR_FIXTURES) + "/" + name;
        tv::io::set_root(root.c_str());
    }
    ~FixtureRoot() { tv::io::set_root(""); }
};

// A temporary directory tree, used as the file root while it lives; files
// can be rewritten between two readings.
class TempTree {
public:
    TempTree();
    ~TempTree();
    const std::string& path() const { return root_; }
    // Writes content to root/rel, creating directories; rel starts with "/".
    void write(const std::string& rel, const std::string& content) const;
    void remove(const std::string& rel) const;
    void mkdir(const std::string& rel) const;

private:
    std::string root_;
};

// Restores the system-call table when the scope ends.
class SysSeam {
public:
    SysSeam() = default;
    ~SysSeam() { tv::io::sys() = tv::io::default_sys(); }
    tv::io::sys_calls& operator*() { return tv::io::sys(); }
    tv::io::sys_calls* operator->() { return &tv::io::sys(); }
};

// For one scope, the monotonic clock stands still until advanced (through
// the system-call seam).
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    void advance_ms(int64_t ms);

private:
    SysSeam seam_;
};

// For one scope, heap growth through the library's allocation seam succeeds
// only the given number of times more; later growths fail.
class GrowthLimit {
public:
    explicit GrowthLimit(int allowed);
    ~GrowthLimit();
    void allow(int allowed);

private:
    strbuf_allocator saved_;
};

// Parses text as JSON with keys kept in document order; fails the test when
// it is not valid JSON (invalid UTF-8 included).
nlohmann::ordered_json parse_json(const std::string& text);
bool is_valid_json(const std::string& text);

// A strbuf with storage that frees itself.
struct OwnedBuf {
    strbuf b{};
    explicit OwnedBuf(uint64_t cap = 64) { strbuf_init(&b, cap); }
    ~OwnedBuf() { strbuf_free(&b); }
    std::string str() const { return b.data ? std::string(b.data, b.len) : std::string(); }
    strbuf* operator&() { return &b; }
};

// The whole text of a file; empty when it does not open.
std::string read_text(const std::string& path);

// One area's families as its writer puts them into an exposition.
using expo_writer = void (*)(tv::Exposition&) noexcept;
std::string render_exposition(expo_writer w, tv::expo_format format, tv::expo_names names);
// The four texts of a writer (both name sets, both formats), one after
// another under a heading each, as the expected fixture files hold them.
std::string all_four(expo_writer w);

}  // namespace tvtest
