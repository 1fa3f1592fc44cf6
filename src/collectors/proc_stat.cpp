// Parsing /proc/stat line by line, without allocating.
#include "collectors/proc_stat.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {

namespace {

const char* const kCounterKeys[] = {"ctxt", "intr", "processes", "procs_running",
                                    "procs_blocked", "btime"};

// Stops at the first thing that is no number, so fields tells how many entries of ticks were read;
// a line with fewer than ten columns is fine.
void scan_fields(const char* p, stat_entry* e) noexcept {
    e->fields = 0;
    while (e->fields < 10 && io::scan_u64(p, e->ticks[e->fields])) ++e->fields;
}

// False for a line that is none of the kinds.
bool parse_line(const char* line, stat_entry* e) noexcept {
    *e = stat_entry{};
    if (io::starts_with(line, "cpu ")) {
        e->kind = stat_entry::cpu_total;
        scan_fields(line + 4, e);
        return true;
    }
    // The digit keeps out other words that begin with cpu; the total line, with its space, was
    // taken above.
    if (io::starts_with(line, "cpu") && line[3] >= '0' && line[3] <= '9') {
        e->kind = stat_entry::cpu_line;
        const char* p = line + 3;
        e->cpu = std::strtoull(p, nullptr, 10);
        // Points into the caller's line buffer, so it holds only until the next line is read.
        e->digits = p;
        e->digits_len = std::strspn(p, "0123456789");
        unsigned char after = static_cast<unsigned char>(p[e->digits_len]);
        // True for "cpu3 " and false for "cpu3x". The loop below then skips the rest of the name
        // either way, so the ticks start at the next white space.
        e->digits_end_clean = after == '\0' || std::isspace(after);
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        scan_fields(p, e);
        return true;
    }
    for (const char* key : kCounterKeys) {
        size_t n = std::strlen(key);
        // The space must follow at once, so a longer word that merely begins with a key does not
        // match.
        if (std::strncmp(line, key, n) != 0 || line[n] != ' ') continue;
        e->kind = stat_entry::counter;
        e->key = key;
        const char* p = line + n + 1;
        e->has = io::scan_u64(p, e->v);
        // The first scan may have moved p, so it goes back to read the same number again as
        // signed.
        p = line + n + 1;
        e->has_signed = io::scan_i64(p, e->signed_v);
        return true;
    }
    return false;
}

}  // namespace

// The same entry and line buffer serve every call of visit, so a visitor must copy what it wants
// to keep. Stopping early still returns true.
bool read_proc_stat(bool (*visit)(void* ctx, const stat_entry& e), void* ctx) noexcept {
    io::LineReader file = shared_lines("/proc/stat");
    if (!file.ok()) return false;
    char line[512];
    bool line_start = true;
    stat_entry e;
    while (file.next(line, sizeof line)) {
        bool whole = std::strchr(line, '\n') != nullptr;
        // Only the start of a long line (intr, softirq) holds a key.
        if (line_start && parse_line(line, &e) && !visit(ctx, e)) break;
        // Set after the parse, for the next piece: one without a newline means that what follows
        // continues the same line and must not be taken for a new key.
        line_start = whole;
    }
    return true;
}

}  // namespace tv
