// Compressed answers, for clients that say they take them: gzip or deflate
// through zlib, chosen by the request's Accept-Encoding and its q-values.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

struct MHD_Connection;
struct MHD_Response;

namespace telvar_serve {

enum class coding { identity, gzip, deflate };

// What Accept-Encoding (its value, or null when absent) lets us send: gzip
// before deflate when both are taken equally, identity when neither is, or
// when the one taken is ranked below identity.
coding accepted_coding(const char* accept_encoding);
const char* coding_name(coding c);  // the Content-Encoding value; null for identity

// One compressor, reused: its state and its output grow to the largest body
// seen and are kept, so a request costs no allocation once they have.
class deflater {
public:
    deflater() = default;
    ~deflater();
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;

    // A whole body, coded into out (replaced). False when zlib fails.
    bool whole(coding c, std::string_view body, std::string& out);

    // A stream of parts that each arrive whole at the reader: every part is
    // flushed to a byte boundary, and the window carries over, so a part
    // like the one before costs a few bytes. Appends to out.
    bool begin_stream(coding c);
    bool part(std::string_view body, std::string& out);

private:
    bool start(coding c, int level, int window_bits, int mem_level);
    bool run(std::string_view body, int flush, std::string& out);

    z_stream z_{};
    bool ready_ = false;
    coding coding_ = coding::identity;
    int level_ = 0;
};

// The response for a body, compressed as the connection's request accepts,
// with its Content-Encoding; null when the client takes no coding we have,
// the body is too small to gain, or compressing fails (send it plain then).
MHD_Response* compressed_response(MHD_Connection* connection, const char* data, size_t size);

}  // namespace telvar_serve
