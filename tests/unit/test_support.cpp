/*
 * Gives unit tests a throwaway file root, a clock they move by hand, a cap on buffer growth, and
 * helpers that turn output into text or JSON. The first three act through process-wide state:
 * constructors install a root, clock or realloc hook that the code under test then goes through.
 * Fake time and the growth count live in file-level variables shared by all instances. A TempTree
 * does not bring back an earlier root when it ends, so trees should not overlap.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tvtest {

TempTree::TempTree() {
    // In memory where the machine offers it: some trees hold thousands of files.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/telvar-test-XXXXXX"
                                                     : "/tmp/telvar-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so it needs a writable string, and the pointer
    // it returns is into tmpl.
    char* dir = mkdtemp(tmpl.data());
    if (!dir) std::abort();
    root_ = dir;
    tv::io::set_root(root_.c_str());
}

TempTree::~TempTree() {
    tv::io::set_root("");
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

void TempTree::write(const std::string& rel, const std::string& content) const {
    // Plain concatenation, so rel must start with a slash: "/etc/os-release" lands inside the
    // tree, while "x" would only extend the directory's own name.
    std::filesystem::path p = root_ + rel;
    std::filesystem::create_directories(p.parent_path());
    // A new file rather than a truncated one: ext4 flushes a file rewritten in
    // place when it is closed, which makes thousands of rewrites wait on the disk.
    std::error_code ec;
    std::filesystem::remove(p, ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

void TempTree::remove(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::remove_all(root_ + rel, ec);
}

void TempTree::mkdir(const std::string& rel) const {
    std::filesystem::create_directories(root_ + rel);
}

namespace {
int s_growths_allowed;
// With 2 growths allowed, the third call returns null and leaves the old block valid, just as a
// failed realloc does.
void* limited_realloc(void* p, size_t n) {
    if (s_growths_allowed <= 0) return nullptr;
    --s_growths_allowed;
    return std::realloc(p, n);
}
}  // namespace

namespace {
// Starts an hour past the real clock, so readings kept from real time lie
// in its past.
int64_t s_fake_ns = 0;
int fake_clock_gettime(clockid_t, timespec* t) {
    t->tv_sec = s_fake_ns / 1000000000;
    t->tv_nsec = s_fake_ns % 1000000000;
    return 0;
}
}  // namespace

FakeClock::FakeClock() {
    // Only the first FakeClock reads the real time. Later ones go on from where the last one
    // stopped, so time does not jump back between tests.
    if (s_fake_ns == 0) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        s_fake_ns = (static_cast<int64_t>(t.tv_sec) + 3600) * 1000000000 + t.tv_nsec;
    }
    seam_->clock_gettime = fake_clock_gettime;
}
FakeClock::~FakeClock() = default;
void FakeClock::advance_ms(int64_t ms) { s_fake_ns += ms * 1000000; }

// The hooks are saved before the body replaces realloc, so the destructor can put them back. The
// count itself is not saved.
GrowthLimit::GrowthLimit(int allowed) : saved_(strbuf_alloc_hooks()) {
    s_growths_allowed = allowed;
    strbuf_alloc_hooks().realloc = limited_realloc;
}
GrowthLimit::~GrowthLimit() { strbuf_alloc_hooks() = saved_; }
// Sets the remaining count; it does not add to it.
void GrowthLimit::allow(int allowed) { s_growths_allowed = allowed; }

nlohmann::ordered_json parse_json(const std::string& text) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not valid JSON (" << e.what() << "): " << text.substr(0, 400);
        // The failure is recorded without stopping the test, and the caller goes on with a JSON
        // null.
        return nullptr;
    }
}

bool is_valid_json(const std::string& text) { return nlohmann::ordered_json::accept(text); }

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    // A missing file and an empty one both give an empty string.
    return s.str();
}

std::string render_exposition(expo_writer w, tv::expo_format format, tv::expo_names names) {
    OwnedBuf buf(256);
    tv::Exposition e(&buf, format, names);
    w(e);
    return buf.str();
}

std::string all_four(expo_writer w) {
    using tv::expo_format;
    using tv::expo_names;
    // The operands of + may be evaluated in any order, so w must write the same content on each of
    // its four calls, whichever comes first.
    return "## telvar names, text format\n" +
           render_exposition(w, expo_format::prometheus, expo_names::telvar) +
           "## node names, text format\n" +
           render_exposition(w, expo_format::prometheus, expo_names::node) +
           "## telvar names, OpenMetrics\n" +
           render_exposition(w, expo_format::openmetrics, expo_names::telvar) +
           "## node names, OpenMetrics\n" +
           render_exposition(w, expo_format::openmetrics, expo_names::node);
}

}  // namespace tvtest
