/*
 * Tests the growing text buffer on which the JSON writers are built: its growth rule, formatted
 * and escaped appends, reset and free, and its number writers. Two states get special attention, a
 * buffer without storage and one whose growth failed. Both swallow later appends and make
 * strbuf_text_or() return the fallback, but a reset revives only the second. Failures are forced
 * through the process-wide allocation hooks, which each test saves and restores. Number output is
 * compared with what printf gives for the same value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/strbuf.h"
#include "test_support.h"

using tvtest::OwnedBuf;

namespace {

// A buffer with the given capacity already holding len bytes of 'x'.
void fill_to(strbuf* b, uint64_t len) {
    std::string x(len, 'x');
    strbuf_append(b, x.c_str());
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(b->len, len);
}

// append is the number of bytes added to a buffer that holds 1000 of its 1024, and cap_after is
// the capacity expected afterwards.
struct GrowthCase {
    uint64_t append;
    uint64_t cap_after;
};

class StrbufGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(StrbufGrowth, FollowsDoublingOrLengthPlus1024) {
    OwnedBuf buf(1024);
    fill_to(&buf, 1000);
    std::string piece(GetParam().append, 'y');
    strbuf_append(&buf, piece.c_str());
    EXPECT_EQ(buf.b.cap, GetParam().cap_after);
    EXPECT_EQ(buf.b.len, 1000 + GetParam().append);
    // The terminator sits just past len and is not counted in it, so the capacity has to be at
    // least len + 1.
    EXPECT_EQ(buf.b.data[buf.b.len], '\0');
    EXPECT_EQ(buf.str(), std::string(1000, 'x') + piece);
}

// With 23 bytes, 1000 + 23 + 1 is exactly 1024 and nothing grows; one byte more needs 1025 and
// doubles the capacity to 2048. For 3000 bytes doubling is not enough, so it becomes the new
// length plus 1024: 4000 + 1024 = 5024.
INSTANTIATE_TEST_SUITE_P(Cases, StrbufGrowth,
                         ::testing::Values(GrowthCase{0, 1024}, GrowthCase{23, 1024},
                                           GrowthCase{24, 2048}, GrowthCase{30, 2048},
                                           GrowthCase{3000, 5024}));

TEST(Strbuf, PrintfGivesTheSameTextOnBothSidesOfTheScratchArea) {
    // n is the length of the formatted text: n - 2 letters and then "|7". The values lie on both
    // sides of 256, with 4000 far beyond it.
    for (int n : {254, 255, 256, 257, 4000}) {
        OwnedBuf buf(16);
        // The leading character shows that the formatted text goes after what is already there, on
        // the short path and on the long one.
        strbuf_append(&buf, "<");
        strbuf_printf(&buf, "%s|%d", std::string(static_cast<size_t>(n) - 2, 'a').c_str(), 7);
        EXPECT_EQ(buf.str(), "<" + std::string(static_cast<size_t>(n) - 2, 'a') + "|7") << n;
        EXPECT_EQ(buf.b.len, static_cast<uint64_t>(n) + 1);
        EXPECT_LE(buf.b.len + 1, buf.b.cap);
    }
}

TEST(Strbuf, ResetKeepsStorageAndFreeDropsIt) {
    OwnedBuf buf(8);
    strbuf_append(&buf, "a long enough text to grow");
    // Read after the 26-character text has outgrown the 8 bytes, so the check below is about the
    // grown storage.
    uint64_t cap = buf.b.cap;
    strbuf_reset(&buf.b);
    EXPECT_EQ(buf.b.len, 0u);
    EXPECT_EQ(buf.b.cap, cap);
    EXPECT_STREQ(buf.b.data, "");
    strbuf_free(&buf.b);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.cap, 0u);
}

TEST(Strbuf, WithoutStorageSwallowsEverything) {
    // All zero: no storage and no capacity. Appending must not allocate any, and going round three
    // times shows that a reset does not change that.
    strbuf b{};
    for (int i = 0; i < 3; ++i) {
        strbuf_append(&b, "text");
        strbuf_printf(&b, "%d", 42);
        strbuf_append_escaped_json(&b, "\"x\"");
        strbuf_reset(&b);
    }
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_STREQ(strbuf_text_or(&b, "[]"), "[]");
}

// out is the text without the surrounding quotes, which the function does not write.
struct EscapeCase {
    const char* in;
    const char* out;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesTheEscapedText) {
    // Four bytes are too few for most results, so the buffer also has to grow while escaping.
    OwnedBuf buf(4);
    strbuf_append_escaped_json(&buf, GetParam().in);
    EXPECT_EQ(buf.str(), GetParam().out);
    EXPECT_TRUE(tvtest::is_valid_json("\"" + buf.str() + "\"")) << buf.str();
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(
        EscapeCase{"a\"b\\\t", "a\\\"b\\\\\\t"}, EscapeCase{"\x01", "\\u0001"},
        EscapeCase{"\x0b", "\\u000b"}, EscapeCase{"\x1f", "\\u001f"},
        EscapeCase{"\b\f\n\r", "\\b\\f\\n\\r"}, EscapeCase{"\x7f/", "\x7f/"},
        EscapeCase{"", ""},
        // Well-formed UTF-8 passes unchanged: 2, 3 and 4 byte forms.
        EscapeCase{"caf\xc3\xa9", "caf\xc3\xa9"}, EscapeCase{"\xe2\x82\xac", "\xe2\x82\xac"},
        EscapeCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"\xef\xbf\xbf", "\xef\xbf\xbf"}, EscapeCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Anything else becomes U+FFFD, one per byte that is not part of a sequence.
        EscapeCase{"caf\xe9", "caf\\ufffd"},                  // Latin-1
        EscapeCase{"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
        EscapeCase{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},  // overlong 3-byte
        EscapeCase{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
        EscapeCase{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        EscapeCase{"\xf5\x80", "\\ufffd\\ufffd"}, EscapeCase{"\xff", "\\ufffd"},
        EscapeCase{"\x80x", "\\ufffdx"},                        // lone continuation
        EscapeCase{"ab\xe2\x82", "ab\\ufffd\\ufffd"},           // cut at the end
        EscapeCase{"\xc3\"", "\\ufffd\\\""}));

// Fails every reallocation, so growth fails in the middle of a document.
void* no_realloc(void*, size_t) { return nullptr; }

TEST(Strbuf, FailedGrowthCutsTheDocumentUntilTheNextReset) {
    OwnedBuf buf(16);
    strbuf_append(&buf, "0123456789");
    auto saved = strbuf_alloc_hooks();
    strbuf_alloc_hooks().realloc = no_realloc;
    strbuf_append(&buf, "this piece does not fit");
    // The hook works again from here on, so what is swallowed below is due to a state kept in the
    // buffer, not to further failures.
    strbuf_alloc_hooks() = saved;
    // Whatever follows is swallowed, even where it would fit: a document
    // with a piece missing in the middle is not handed out.
    strbuf_printf(&buf, "%s", "neither does this one");
    strbuf_append_escaped_json(&buf, "\"escaped text that needs room\"");
    // Ten characters, these two and the terminator need 13 of the 16 bytes, so it is not lack of
    // room that keeps them out.
    strbuf_append(&buf, "ok");
    EXPECT_EQ(buf.b.cap, 16u);
    EXPECT_EQ(buf.str(), "0123456789");
    EXPECT_EQ(std::strlen(buf.b.data), buf.b.len);
    // The ten bytes are still a valid string, but the fallback is chosen because they are only the
    // start of a document.
    EXPECT_STREQ(strbuf_text_or(&buf.b, "[]"), "[]");

    // The reset ends the cut state, and the storage kept from before can grow again.
    strbuf_reset(&buf.b);
    strbuf_append(&buf, "a new document, and it grows again");
    EXPECT_EQ(buf.str(), "a new document, and it grows again");
    EXPECT_STREQ(strbuf_text_or(&buf.b, "[]"), buf.b.data);
}

TEST(Strbuf, FailedGrowthOfAPrintfOrAnEscapeCutsToo) {
    auto saved = strbuf_alloc_hooks();
    for (int which = 0; which < 2; ++which) {
        OwnedBuf buf(4);
        // Set after the buffer has its first four bytes, and again in each round because the hooks
        // are restored below.
        strbuf_alloc_hooks().realloc = no_realloc;
        if (which == 0)
            strbuf_printf(&buf, "%300d", 1);
        else
            strbuf_append_escaped_json(&buf, "\x01");  // six characters
        strbuf_alloc_hooks() = saved;
        // One character would fit into the four bytes, so an empty result shows that the buffer
        // remembers the failure.
        strbuf_append(&buf, "x");
        EXPECT_EQ(buf.str(), "") << which;
        EXPECT_STREQ(strbuf_text_or(&buf.b, "{}"), "{}") << which;
    }
}

}  // namespace

namespace {

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string via_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string via_printf(const char* fmt, ...) {
    // Large enough for the longest double: about 309 digits before the point, plus the sign, the
    // point and two decimals.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

TEST(StrbufNumbers, IntegersMatchPrintf) {
    // Values where the number of digits changes, and the top of the range.
    const uint64_t us[] = {0, 1, 9, 10, 99, 100, 4096, 18446744073709551615ull, 1ull << 63};
    for (uint64_t v : us) {
        OwnedBuf buf;
        strbuf_append_u64(&buf.b, v);
        EXPECT_EQ(buf.str(), via_printf("%llu", static_cast<unsigned long long>(v)));
    }
    // INT64_MIN is the delicate one, as its positive counterpart does not fit into an int64_t.
    const int64_t is[] = {0, -1, 7, -2147483648LL, 2147483647, INT64_MIN, INT64_MAX};
    for (int64_t v : is) {
        OwnedBuf buf;
        strbuf_append_i64(&buf.b, v);
        EXPECT_EQ(buf.str(), via_printf("%lld", static_cast<long long>(v)));
    }
}

TEST(StrbufNumbers, FixedPointMatchesPrintfRounding) {
    // Decimal ties are mostly not ties in binary: 1.005 is stored slightly below and gives 1.00,
    // while 0.125 is exact and printf rounds it to the even digit, 0.12.
    std::vector<double> values = {0.0, -0.0, 0.005, 0.015, 0.025, 0.125, 0.375, 1.005, 2.675,
                                  12.5, 99.995, 100.0, 0.05, 0.25, 0.35, 1e-300, 5e-324,
                                  999999999999999.9, 1e15, 1e300, -3.14159, 0.1 + 0.2,
                                  std::nan(""), INFINITY, -INFINITY};
    // The shifts and XORs below would stay at zero for ever if they started there, so the seed
    // must not be zero.
    uint64_t state = 0x9e3779b97f4a7c15ull;  // a fixed sequence, the same on every run
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double v;
        switch (i % 4) {
            case 0: v = static_cast<double>(state % 1000000) / 1000.0; break;  // near ties
            case 1: v = static_cast<double>(state % 100000) / 8.0; break;      // exact ties
            // The shift leaves 53 bits, which a double holds exactly; the scaling then moves the
            // binary point by 0 to 79 places.
            case 2: v = std::ldexp(static_cast<double>(state >> 11), -(int)(state % 80)); break;
            // Copying the bits also yields NaN, infinities and subnormal numbers.
            default: std::memcpy(&v, &state, sizeof v); break;  // any bit pattern
        }
        values.push_back(v);
    }
    for (double v : values) {
        for (int decimals : {1, 2}) {
            OwnedBuf buf;
            strbuf_append_fixed(&buf.b, v, decimals);
            ASSERT_EQ(buf.str(), via_printf("%.*f", decimals, v)) << v;
        }
    }
}

}  // namespace
