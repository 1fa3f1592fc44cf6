// The server's compression: which coding a request's Accept-Encoding
// gets, and that what is coded inflates back to the body, a stream's parts
// each as soon as they arrive.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "serve/compress.h"

using namespace telvar_serve;

namespace {

// Inflates what has arrived so far with the given reader; appends to out.
bool inflate_some(z_stream& z, const std::string& in, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) return true;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return true;  // all of it taken
        if (rc != Z_OK) return false;
        if (z.avail_in == 0 && z.avail_out != 0) return true;
    }
}

struct reader {
    z_stream z{};
    // gzip's wrapper (16 + 15) or zlib's (15), as each coding sends.
    explicit reader(coding c) { inflateInit2(&z, c == coding::gzip ? 31 : 15); }
    ~reader() { inflateEnd(&z); }
};

std::string json_like(int round) {
    std::string s = "[";
    for (int i = 0; i < 300; ++i) {
        s += "{\"pid\":" + std::to_string(1000 + i) + ",\"name\":\"worker\",\"cpu_percent\":" +
             std::to_string((i * 7 + round) % 100) + "},";
    }
    s.back() = ']';
    return s;
}

}  // namespace

TEST(Compress, TakesTheCodingTheRequestRanksFirst) {
    const struct {
        const char* header;
        coding expected;
    } cases[] = {
        {nullptr, coding::identity},
        {"", coding::identity},
        {"gzip", coding::gzip},
        {"GZip", coding::gzip},
        {"x-gzip", coding::gzip},
        {"deflate", coding::deflate},
        {"gzip, deflate, br", coding::gzip},  // what browsers send
        {"deflate, gzip", coding::gzip},      // equal: gzip first
        {"br", coding::identity},
        {"gzip;q=0.5, deflate;q=0.8", coding::deflate},
        {"gzip; q=0.5 , deflate ;q = 0.4", coding::gzip},
        {"gzip;q=0", coding::identity},
        {"gzip;q=0.000", coding::identity},
        {"*", coding::gzip},
        {"*;q=0.3, gzip;q=0", coding::deflate},
        {"gzip;q=0.5, identity;q=1", coding::identity},  // plain preferred
        {"gzip;q=0.5, identity;q=0.5", coding::gzip},
        {"gzip;q=0.1, identity;q=0", coding::gzip},
        {"gzip;q=1.001", coding::identity},  // not a q-value: the element is ignored
        {"gzip;q=2", coding::identity},
        {"gzip;q=0.5x", coding::identity},
        {"gzip;level=9", coding::identity},
        {"gzip;q=", coding::identity},
        {",, ,gzip,", coding::gzip},
        {"identity", coding::identity},
        {"*;q=0", coding::identity},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_coding(c.header), c.expected) << (c.header ? c.header : "(none)");
    }
    EXPECT_STREQ(coding_name(coding::gzip), "gzip");
    EXPECT_STREQ(coding_name(coding::deflate), "deflate");
    EXPECT_EQ(coding_name(coding::identity), nullptr);
}

TEST(Compress, AWholeBodyInflatesBackInEitherCodingAndTheCompressorIsReused) {
    deflater z;
    std::string out;
    // Twice each, switching coding and size class, on the same compressor.
    for (coding c : {coding::gzip, coding::deflate, coding::gzip, coding::deflate}) {
        for (const std::string& body : {json_like(1), std::string(100000, 'x') + json_like(2)}) {
            ASSERT_TRUE(z.whole(c, body, out));
            EXPECT_LT(out.size(), body.size() / 4);
            reader r(c);
            std::string back;
            ASSERT_TRUE(inflate_some(r.z, out, back));
            EXPECT_EQ(back, body);
        }
    }
    // The first bytes say which wrapper it is: gzip's magic, or zlib's header.
    ASSERT_TRUE(z.whole(coding::gzip, json_like(0), out));
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b);
    ASSERT_TRUE(z.whole(coding::deflate, json_like(0), out));
    EXPECT_EQ(static_cast<unsigned char>(out[0]) & 0x0f, 8);  // CM = deflate
    EXPECT_EQ(((static_cast<unsigned char>(out[0]) << 8) | static_cast<unsigned char>(out[1])) % 31, 0);
}

TEST(Compress, EachPartOfAStreamArrivesWholeAndRepeatsCostLittle) {
    for (coding c : {coding::gzip, coding::deflate}) {
        deflater z;
        ASSERT_TRUE(z.begin_stream(c));
        reader r(c);
        size_t first = 0;
        for (int round = 0; round < 5; ++round) {
            const std::string event = "id: " + std::to_string(round) + "\ndata: " + json_like(round % 2) + "\n\n";
            std::string coded;
            ASSERT_TRUE(z.part(event, coded));
            // What came out so far inflates to the whole event, nothing held back.
            std::string back;
            ASSERT_TRUE(inflate_some(r.z, coded, back));
            EXPECT_EQ(back, event) << "round " << round;
            if (round == 0) first = coded.size();
            // An event like one in the window costs a fraction of the first.
            if (round >= 2) EXPECT_LT(coded.size(), first / 4) << "round " << round;
        }
    }
}

TEST(Compress, APartBeforeTheStreamBeginsFails) {
    deflater z;
    std::string out;
    EXPECT_FALSE(z.part("data", out));
}
