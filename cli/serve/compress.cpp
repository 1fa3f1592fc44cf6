#include "compress.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace telvar_serve {
namespace {

// Below this a body gains less than the coding's own header and trailer.
constexpr size_t k_min_body = 256;
// Small answers (what the page asks for) get zlib's default effort; a large
// one (a whole process list) the fastest, which costs a third of the CPU
// for a few per cent more bytes.
constexpr size_t k_fast_from = 64 * 1024;
constexpr int k_small_level = 6;
constexpr int k_large_level = 1;
// A stream's window spans the last event or two, which is what repeats.
constexpr int k_window_bits = 15;
constexpr int k_mem_level = 8;
// Buffers of answers on their way out, kept for the next ones.
constexpr size_t k_kept_buffers = 16;

// A q-value in thousandths (0 to 1000); false when it is not one.
bool parse_q(std::string_view text, int& q) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
    q = (text[0] - '0') * 1000;
    if (text.size() == 1) return true;
    if (text[1] != '.' || text.size() > 5) return false;
    int scale = 100;
    for (char ch : text.substr(2)) {
        if (ch < '0' || ch > '9') return false;
        q += (ch - '0') * scale;
        scale /= 10;
    }
    return q <= 1000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One element of the list: its coding and its q-value (1 when not given);
// false when its parameters are not a q-value.
bool parse_element(std::string_view element, std::string_view& name, int& q) {
    const size_t semi = element.find(';');
    name = trim(element.substr(0, semi));
    q = 1000;
    if (semi == std::string_view::npos) return !name.empty();
    std::string_view param = trim(element.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) return false;
    param = trim(param.substr(1));
    if (param.empty() || param[0] != '=') return false;
    return !name.empty() && parse_q(trim(param.substr(1)), q);
}

// The buffers answers are compressed into, lent to a response until it is
// sent; growing to the largest answer and kept.
// Never destroyed: a response may still give its buffer back while the
// program ends.
struct buffer_pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<std::string>> free;
};

buffer_pool& pool() {
    static auto* kept = new buffer_pool;
    return *kept;
}

std::unique_ptr<std::string> take_buffer() {
    buffer_pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.free.empty()) return std::make_unique<std::string>();
    std::unique_ptr<std::string> b = std::move(p.free.back());
    p.free.pop_back();
    return b;
}

void give_back(void* cls) {
    std::unique_ptr<std::string> b(static_cast<std::string*>(cls));
    buffer_pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.free.size() < k_kept_buffers) p.free.push_back(std::move(b));
}

}  // namespace

coding accepted_coding(const char* accept_encoding) {
    if (accept_encoding == nullptr) return coding::identity;
    int gzip = -1, deflate = -1, identity = -1, any = -1;
    std::string_view rest = accept_encoding;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view name;
        int q = 0;
        if (parse_element(rest.substr(0, comma), name, q)) {
            if (same_word(name, "gzip") || same_word(name, "x-gzip")) gzip = q;
            else if (same_word(name, "deflate")) deflate = q;
            else if (same_word(name, "identity")) identity = q;
            else if (name == "*") any = q;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // "*" stands for every coding not named. Identity not named is taken,
    // but ranked below any coding the client does name.
    if (gzip < 0) gzip = std::max(any, 0);
    if (deflate < 0) deflate = std::max(any, 0);
    if (identity < 0) identity = any >= 0 ? any : 0;
    const int best = std::max(gzip, deflate);
    if (best == 0 || best < identity) return coding::identity;
    return gzip >= deflate ? coding::gzip : coding::deflate;
}

const char* coding_name(coding c) {
    switch (c) {
        case coding::gzip: return "gzip";
        case coding::deflate: return "deflate";
        case coding::identity: break;
    }
    return nullptr;
}

deflater::~deflater() {
    if (ready_) deflateEnd(&z_);
}

bool deflater::start(coding c, int level, int window_bits, int mem_level) {
    if (ready_ && c == coding_ && level == level_) return deflateReset(&z_) == Z_OK;
    if (ready_) deflateEnd(&z_);
    ready_ = false;
    z_ = z_stream{};
    // gzip's header and trailer, or zlib's (the "deflate" of HTTP).
    const int bits = c == coding::gzip ? window_bits + 16 : window_bits;
    if (deflateInit2(&z_, level, Z_DEFLATED, bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    ready_ = true;
    coding_ = c;
    level_ = level;
    return true;
}

bool deflater::run(std::string_view body, int flush, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z_.avail_in = static_cast<uInt>(body.size());
    size_t used = out.size();
    for (;;) {
        if (out.size() - used < 64) out.resize(used + std::max<size_t>(4096, body.size() / 2));
        z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z_.avail_out = static_cast<uInt>(out.size() - used);
        const int rc = deflate(&z_, flush);
        used = out.size() - z_.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        // Room left over: everything given is out (Z_FINISH goes on to the end).
        if (flush != Z_FINISH && z_.avail_out != 0) break;
    }
    out.resize(used);
    return true;
}

bool deflater::whole(coding c, std::string_view body, std::string& out) {
    out.clear();
    const int level = body.size() >= k_fast_from ? k_large_level : k_small_level;
    return start(c, level, 15, 8) && run(body, Z_FINISH, out);
}

bool deflater::begin_stream(coding c) {
    return start(c, k_small_level, k_window_bits, k_mem_level);
}

bool deflater::part(std::string_view body, std::string& out) {
    return ready_ && run(body, Z_SYNC_FLUSH, out);
}

MHD_Response* compressed_response(MHD_Connection* connection, const char* data, size_t size) {
    if (size < k_min_body) return nullptr;
    const coding c = accepted_coding(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    if (c == coding::identity) return nullptr;
    // One per server thread: the state is kept between its requests.
    thread_local deflater z;
    std::unique_ptr<std::string> out = take_buffer();
    if (!z.whole(c, std::string_view(data, size), *out)) {
        give_back(out.release());
        return nullptr;
    }
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        out->size(), out->data(), give_back, out.get());
    if (r == nullptr) {
        give_back(out.release());
        return nullptr;
    }
    out.release();
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, coding_name(c));
    return r;
}

}  // namespace telvar_serve
