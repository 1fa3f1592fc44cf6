// Memory and swap from /proc/meminfo, and memory in detail with the swap
// traffic of /proc/vmstat.
#include "collectors/memory.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core/exposition.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"
#include "io/sys.h"

namespace tv {
namespace {

// The one reader of /proc/meminfo: the figures of the lines whose key is one
// of the table's, as a whole word, in the file's order, in bytes.
enum meminfo_slot {
    // kSlots stays last: its value is the number of slots before it and sizes the array in
    // meminfo_detail, so a new slot goes before it.
    kTotal, kFree, kAvailable, kBuffers, kCached, kSReclaimable, kShmem, kSlab, kActive,
    kInactive, kDirty, kWriteback, kCommitted, kCommitLimit, kSwapTotal, kSwapFree, kSlots
};

struct meminfo_key {
    const char* key;
    meminfo_slot slot;
};

// A slot no key names stays absent in the detail document, so a new figure needs its slot, its row
// here and a line where it is written.
const meminfo_key kMeminfoKeys[] = {
    {"MemTotal", kTotal},         {"MemFree", kFree},
    {"MemAvailable", kAvailable}, {"Buffers", kBuffers},
    {"Cached", kCached},          {"SReclaimable", kSReclaimable},
    {"Shmem", kShmem},            {"Slab", kSlab},
    {"Active", kActive},          {"Inactive", kInactive},
    {"Dirty", kDirty},            {"Writeback", kWriteback},
    {"Committed_AS", kCommitted}, {"CommitLimit", kCommitLimit},
    {"SwapTotal", kSwapTotal},    {"SwapFree", kSwapFree},
};

// A line "Key: value kB": false when its key is none of the table's or its
// value does not convert.
bool parse_meminfo_line(const char* line, meminfo_slot* slot, uint64_t* bytes) noexcept {
    const char* colon = std::strchr(line, ':');
    if (!colon) return false;
    // The key ends at the colon and is compared whole, so "SwapCached" is not taken for "Cached",
    // nor "Active(anon)" for "Active".
    std::string_view key(line, static_cast<size_t>(colon - line));
    for (const meminfo_key& k : kMeminfoKeys) {
        if (key != k.key) continue;
        const char* p = colon + 1;
        uint64_t kib;
        // The file counts in KiB and the shift below makes bytes: 2048 kB gives 2097152. Both
        // outputs are set only after the number converts, so a caller may read them only on true.
        if (!io::scan_u64(p, kib)) return false;
        *slot = k.slot;
        *bytes = kib << 10;
        return true;
    }
    return false;
}

// False when /proc/meminfo does not open.
bool read_meminfo(void (*take)(void* ctx, meminfo_slot slot, uint64_t bytes), void* ctx) noexcept {
    io::LineReader file = shared_lines("/proc/meminfo");
    if (!file.ok()) return false;
    char line[256];
    meminfo_slot slot;
    uint64_t bytes;
    while (file.next(line, sizeof line))
        if (parse_meminfo_line(line, &slot, &bytes)) take(ctx, slot, bytes);
    return true;
}

// Carries what finish needs from one line to the next: free and buffers are inputs to its sums,
// not figures stored in out.
struct meminfo_work {
    telvar_mem_t* out;
    uint64_t free = 0;
    uint64_t buffers = 0;
    // Tells a missing MemAvailable line from one that says 0; only the missing one is estimated.
    bool have_available = false;
};

// The read_meminfo callback behind the memory object; ctx must be a meminfo_work whose out is set
// and already zeroed.
void take_mem_line(void* ctx, meminfo_slot slot, uint64_t value) noexcept {
    auto* w = static_cast<meminfo_work*>(ctx);
    telvar_mem_t* out = w->out;
    switch (slot) {
        case kTotal: out->total = value; break;
        case kFree: w->free = value; break;
        case kAvailable:
            out->available = value;
            w->have_available = true;
            break;
        case kBuffers: w->buffers = value; break;
        case kCached: out->cached = value; break;
        case kSwapTotal: out->swap_total = value; break;
        // With a total of 8 GiB and 6 GiB free, used is 2 GiB. A free figure above the total
        // leaves swap_used at the 0 it started with instead of wrapping.
        case kSwapFree:
            // Against the total read so far, as the file orders them.
            if (out->swap_total >= value) out->swap_used = out->swap_total - value;
            break;
        // The reader reports every key of the table; slots that only the detail document uses end
        // here.
        default: break;
    }
}

// Used memory as the memory object counts it: total minus available, or
// total minus free when available is above the total.
uint64_t used_memory(uint64_t total, uint64_t available, uint64_t free) noexcept {
    // Total 16, available 10 gives 6; total 16, available 20, free 4 gives 12. If both are above
    // the total the result is 0, so the unsigned subtraction never wraps.
    if (total >= available) return total - available;
    if (total >= free) return total - free;
    return 0;
}

// Runs once the whole file is read. Available must be settled before used is computed from it:
// without its line, free 2, buffers 1 and cached 5 give 8, and of a total of 16 that leaves 8
// used.
void finish(telvar_mem_t* out, const meminfo_work& w) noexcept {
    if (!w.have_available) out->available = w.free + w.buffers + out->cached;
    out->used = used_memory(out->total, out->available, w.free);
}

}  // namespace

}  // namespace tv

// Unlike the detail document, this one has no null: a figure whose line was missing shows as 0.
// The casts make the arguments match %llu whatever type uint64_t is on the platform.
void serialize_mem(strbuf* b, const telvar_mem_t* m) noexcept {
    strbuf_printf(b,
                  "{\"total\":%llu,\"used\":%llu,\"available\":%llu,\"cached\":%llu,"
                  "\"swap_total\":%llu,\"swap_used\":%llu}",
                  (unsigned long long)m->total, (unsigned long long)m->used,
                  (unsigned long long)m->available, (unsigned long long)m->cached,
                  (unsigned long long)m->swap_total, (unsigned long long)m->swap_used);
}

// Returns 0 when the file was read and -1 otherwise. A null out fails without setting an error
// text; a file that does not open sets one and leaves out all zero.
extern "C" int telvar_collect_mem(telvar_mem_t* out) noexcept {
    if (!out) return -1;
    // Needed before reading: lines that are missing write nothing, and the swap subtraction
    // compares against swap_total.
    std::memset(out, 0, sizeof *out);
    tv::meminfo_work w{out};
    if (!tv::read_meminfo(tv::take_mem_line, &w)) {
        telvar_set_error("Failed to open /proc/meminfo");
        return -1;
    }
    tv::finish(out, w);
    return 0;
}

// Memory in detail: more of /proc/meminfo and the swap traffic of /proc/vmstat.
namespace tv {
namespace {

// A figure of the document: absent (null) unless its source gave it.
using figure = opt_u64;

// Indexed by meminfo_slot. Each figure carries its own presence flag, so a real 0 and a missing
// line stay apart.
struct meminfo_detail {
    figure f[kSlots];
};

// Counts in pages since boot, kept as the kernel gives them; they become bytes only when written.
struct swap_traffic {
    figure in_pages, out_pages;
};

// Moved on by memory_detail_prime and write_memory_detail and emptied by memory_detail_release.
// The metrics writer leaves it alone, so a scrape does not shorten the window the rates are
// measured over.
reading_window<swap_traffic> s_swap;  // the latest reading and its base
query_buffer s_buf_detail{1024};

void take_detail_line(void* ctx, meminfo_slot slot, uint64_t bytes) noexcept {
    static_cast<meminfo_detail*>(ctx)->f[slot] = figure{bytes, true};
}

// Clears every figure before reading, so after a failure the caller holds a record of absent
// figures that can still be written.
bool read_meminfo_detail(meminfo_detail* d) noexcept {
    *d = meminfo_detail{};
    return read_meminfo(take_detail_line, d);
}

void read_swap_traffic(swap_traffic* t) noexcept {
    *t = swap_traffic{};
    io::LineReader file = shared_lines("/proc/vmstat");
    if (!file.ok()) return;
    char line[256];
    while (file.next(line, sizeof line)) {
        // The space in each prefix makes the match a whole word and also ensures that the strchr
        // below finds one, so p is not null.
        figure* f = io::starts_with(line, "pswpin ")    ? &t->in_pages
                    : io::starts_with(line, "pswpout ") ? &t->out_pages
                                                        : nullptr;
        if (!f) continue;
        const char* p = std::strchr(line, ' ');
        f->has = io::scan_u64(p, f->v);
    }
}

// The first figure decides whether the sum exists: Cached without SReclaimable is still given,
// SReclaimable alone is not.
figure sum(figure a, figure b) noexcept { return {a.v + (b.has ? b.v : 0), a.has}; }

// Needs both figures. When the second is larger the result is a known 0, not absent: 100 less 120
// gives 0, so a counter that went back shows a rate of 0.
figure difference(figure a, figure b) noexcept {
    return {a.has && b.has && a.v >= b.v ? a.v - b.v : 0, a.has && b.has};
}

void write_figure(strbuf* b, const char* key, figure f) noexcept {
    strbuf_append(b, key);
    json_or_null(b, f);
}

// Null when the whole is 0, as swap_percent is on a machine without swap. Multiplying as double
// avoids integer overflow; 3 of 8 gives 37.5.
void write_percent(strbuf* b, const char* key, figure part, figure whole) noexcept {
    strbuf_append(b, key);
    bool known = part.has && whole.has && whole.v > 0;
    double share = known ? static_cast<double>(part.v) * 100.0 / static_cast<double>(whole.v) : 0;
    json_fixed_or_null(b, known, share, 2);
}

// Pages in bytes; none when the count is beyond any machine's (it would wrap).
figure pages_to_bytes(figure pages, uint64_t page) noexcept {
    // Dividing the limit tests for overflow before the product is formed; page must not be 0.
    if (!pages.has || pages.v > UINT64_MAX / page) return {};
    return {pages.v * page, true};
}

// Bytes per second over the window, whole bytes; none when the
// figure does not fit the counter.
figure swap_rate(figure now, figure before, uint64_t page, double elapsed) noexcept {
    figure d = difference(now, before);
    double rate = static_cast<double>(d.v) * static_cast<double>(page) / elapsed;
    // The constant is 2^64, the first value too large for uint64_t, and casting such a double is
    // undefined. Written as a negation, the test also rejects a NaN. 512 pages of 4096 bytes over
    // 2 seconds pass as 1048576.
    if (!d.has || !(rate < 18446744073709551616.0)) return {};
    return {static_cast<uint64_t>(rate), true};
}

void write_detail_document(strbuf* b, const meminfo_detail& m, const swap_traffic& now,
                           const swap_traffic& was, double elapsed) noexcept {
    const figure* f = m.f;
    figure available = f[kAvailable];
    // Parts whose lines are missing count as 0 here, since the record starts zeroed.
    if (f[kTotal].has && !available.has)  // estimated as the memory object does
        available = figure{f[kFree].v + f[kBuffers].v + f[kCached].v, true};
    // Whenever the total is known, available is too by now, so the 0 stands in only when the total
    // is missing and the result is marked absent anyway.
    figure used{used_memory(f[kTotal].v, available.has ? available.v : 0, f[kFree].v),
                f[kTotal].has};
    figure swap_used = difference(f[kSwapTotal], f[kSwapFree]);
    long page_size = io::sys().sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure; the fallback keeps the size positive for the division in
    // pages_to_bytes.
    uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;

    // The key strings carry the JSON punctuation: this one opens the object and the later ones
    // begin with a comma, so this must stay first.
    write_figure(b, "{\"total\":", f[kTotal]);
    write_figure(b, ",\"available\":", available);
    write_figure(b, ",\"used\":", used);
    write_figure(b, ",\"free\":", f[kFree]);
    write_figure(b, ",\"buffers\":", f[kBuffers]);
    // Reclaimable slab is counted in here, so this can be larger than the memory object's cached,
    // which is the Cached line alone.
    write_figure(b, ",\"cached\":", sum(f[kCached], f[kSReclaimable]));
    write_figure(b, ",\"shared\":", f[kShmem]);
    write_figure(b, ",\"slab\":", f[kSlab]);
    write_figure(b, ",\"active\":", f[kActive]);
    write_figure(b, ",\"inactive\":", f[kInactive]);
    write_figure(b, ",\"dirty\":", f[kDirty]);
    write_figure(b, ",\"writeback\":", f[kWriteback]);
    write_figure(b, ",\"committed\":", f[kCommitted]);
    write_figure(b, ",\"commit_limit\":", f[kCommitLimit]);
    write_percent(b, ",\"percent\":", used, f[kTotal]);
    write_figure(b, ",\"swap_total\":", f[kSwapTotal]);
    write_figure(b, ",\"swap_used\":", swap_used);
    write_figure(b, ",\"swap_free\":", f[kSwapFree]);
    write_percent(b, ",\"swap_percent\":", swap_used, f[kSwapTotal]);
    write_figure(b, ",\"swap_in_bytes_total\":", pages_to_bytes(now.in_pages, page));
    write_figure(b, ",\"swap_out_bytes_total\":", pages_to_bytes(now.out_pages, page));
    write_figure(b, ",\"swap_in_bytes_sec\":",
                 swap_rate(now.in_pages, was.in_pages, page, elapsed));
    write_figure(b, ",\"swap_out_bytes_sec\":",
                 swap_rate(now.out_pages, was.out_pages, page, elapsed));
    strbuf_append_literal(b, "}");
}

}  // namespace

void write_memory_detail(strbuf* b, const reading_clock& clock) noexcept {
    meminfo_detail m;
    // A failure sets the error text but does not stop the document: the memory figures come out as
    // null and the swap traffic is still read.
    if (!read_meminfo_detail(&m)) telvar_set_error("Failed to open /proc/meminfo");
    swap_traffic now;
    read_swap_traffic(&now);
    double elapsed = 0.0;
    const swap_traffic* from = s_swap.step(clock, now, &elapsed);
    // Without a base the earlier reading is empty, which makes both rates null; the 1.0 only gives
    // the division a usable divisor.
    write_detail_document(b, m, now, from ? *from : swap_traffic{}, from ? elapsed : 1.0);
}

void memory_detail_prime() noexcept {
    swap_traffic now;
    read_swap_traffic(&now);
    double seconds;
    // The returned base and the seconds are not used; the call is made for the reading it hands to
    // the window.
    s_swap.step(priming_clock(), now, &seconds);
}

// Puts an empty window in place, so later rates are not measured from a reading taken before the
// release.
void memory_detail_release() noexcept { s_swap = reading_window<swap_traffic>{}; }

void write_memory_metrics(Exposition& e) noexcept {
    if (e.names() == expo_names::node) return;  // nothing of these there: no reading
    meminfo_detail m;
    if (!read_meminfo_detail(&m)) return;
    swap_traffic t;
    read_swap_traffic(&t);
    uint64_t page = static_cast<uint64_t>(io::sys().sysconf(_SC_PAGESIZE));
    const figure* f = m.f;
    // Built on every call because it holds the values just read; its order is the order of the
    // families.
    const struct {
        const char* name;
        figure v;
        const char* help;
    } gauges[] = {
        {"telvar_memory_total_bytes", f[kTotal], "Memory the kernel manages."},
        {"telvar_memory_available_bytes", f[kAvailable], "Memory available for new work without swapping."},
        {"telvar_memory_free_bytes", f[kFree], "Memory not used at all."},
        {"telvar_memory_buffers_bytes", f[kBuffers], "Memory in block device buffers."},
        {"telvar_memory_cached_bytes", sum(f[kCached], f[kSReclaimable]), "Page cache and reclaimable slab."},
        {"telvar_memory_shared_bytes", f[kShmem], "Shared memory and tmpfs."},
        {"telvar_memory_slab_bytes", f[kSlab], "Kernel slab memory."},
        {"telvar_memory_dirty_bytes", f[kDirty], "Memory waiting to be written back."},
        {"telvar_memory_writeback_bytes", f[kWriteback], "Memory being written back."},
        {"telvar_memory_committed_bytes", f[kCommitted], "Memory promised to processes."},
        {"telvar_memory_commit_limit_bytes", f[kCommitLimit], "The commit limit."},
        {"telvar_swap_total_bytes", f[kSwapTotal], "Swap space."},
        {"telvar_swap_free_bytes", f[kSwapFree], "Swap space not used."},
    };
    for (const auto& g : gauges) {
        // An absent figure leaves out its whole family, so a scrape does not see a false 0.
        if (!g.v.has) continue;
        // The node exporter's names: every meminfo field, written by meminfo.cpp.
        e.family(g.name, "", expo_type::gauge, "bytes", g.help);
        e.sample(g.v.v);
    }
    figure in = pages_to_bytes(t.in_pages, page), out = pages_to_bytes(t.out_pages, page);
    if (in.has) {
        // Under the node exporter's names the vmstat families carry the pages.
        e.family("telvar_swap_in_bytes", "", expo_type::counter, "bytes",
                 "Bytes swapped in since boot.");
        e.sample(in.v);
    }
    if (out.has) {
        e.family("telvar_swap_out_bytes", "", expo_type::counter, "bytes",
                 "Bytes swapped out since boot.");
        e.sample(out.v);
    }
}

}  // namespace tv

extern "C" const char* telvar_memory_detail(void) noexcept {
    using namespace tv;
    // Held until return, so the step of s_swap and the filling of s_buf_detail both happen under
    // it.
    QueryLock lock;
    strbuf* b = begin_document(&s_buf_detail);
    write_memory_detail(b, rule_clock());
    return strbuf_text_or(b, "{}");
}

namespace tv {
// Has static storage, so its figures are zero until a first writer fills them.
telvar_mem_t s_mem;
}  // namespace tv
