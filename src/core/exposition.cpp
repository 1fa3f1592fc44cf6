// The metrics exposition writer.
#include "core/exposition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv {

namespace {

// Turns family descriptions and their samples into exposition text appended to a strbuf. family()
// just stores the description; the first sample after it makes sample_name() call header(), and
// then each sample adds one line of name, labels and value. Samples therefore belong to the family
// begun last, and the texts handed to family() are kept as pointers, not copied. The format
// decides the type words, the suffix on header lines and the UNIT and EOF lines. finish() comes
// last, since OpenMetrics ends at its EOF line.
const char* type_word(expo_type type, expo_format format) noexcept {
    switch (type) {
        case expo_type::counter: return "counter";
        case expo_type::info: return format == expo_format::openmetrics ? "info" : "gauge";
        case expo_type::untyped: return format == expo_format::openmetrics ? "unknown" : "untyped";
        case expo_type::gauge: break;
    }
    return "gauge";
}

// The suffix of the sample names, and of the family name in the text format
// 0.0.4, which names families by their samples.
const char* sample_suffix(expo_type type) noexcept {
    switch (type) {
        case expo_type::counter: return "_total";
        case expo_type::info: return "_info";
        case expo_type::untyped:
        case expo_type::gauge: break;
    }
    return "";
}

// Copies the stretches between special characters in one piece. The terminating null takes the
// same path as an escape, so the last stretch is flushed before the return. Double quotes stay as
// they are, because help text is not quoted.
void append_help_text(strbuf* b, const char* text) noexcept {
    for (const char* run = text;; ++text) {
        if (*text && *text != '\\' && *text != '\n') continue;
        strbuf_append_n(b, run, static_cast<size_t>(text - run));
        if (!*text) return;
        strbuf_append_n(b, *text == '\n' ? "\\n" : "\\\\", 2);
        run = text + 1;
    }
}

}  // namespace

void append_label_value(strbuf* b, const char* text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // run is the start of the bytes checked but not yet copied; s moves ahead of it over plain
    // ASCII and well-formed sequences.
    const auto* run = s;
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80 && c != '"' && c != '\\' && c != '\n') {
            ++s;
            continue;
        }
        size_t seq = c >= 0x80 ? utf8_sequence(s) : 0;
        if (seq) {
            s += seq;
            continue;
        }
        strbuf_append_n(b, reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
        // A bad byte is replaced alone and the scan resumes at the next one, so two stray bytes
        // give two replacement characters.
        if (c >= 0x80) strbuf_append_literal(b, "\xEF\xBF\xBD");
        else if (c == '\n') strbuf_append_literal(b, "\\n");
        else if (c == '"') strbuf_append_literal(b, "\\\"");
        else strbuf_append_literal(b, "\\\\");
        run = ++s;
    }
    strbuf_append_n(b, reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
}

void append_sample_value(strbuf* b, double v) noexcept {
    // NaN is unequal even to itself. It has to go first, since every comparison below is false for
    // it.
    if (v != v) return strbuf_append_literal(b, "NaN");
    // The bound is the largest finite double, so nothing but infinity lies beyond it.
    if (v > 1.7976931348623157e308) return strbuf_append_literal(b, "+Inf");
    if (v < -1.7976931348623157e308) return strbuf_append_literal(b, "-Inf");
    // Whole numbers within the doubles' exact range are written in full.
    if (v > -9.007199254740992e15 && v < 9.007199254740992e15 &&
        static_cast<double>(static_cast<int64_t>(v)) == v) {
        return strbuf_append_i64(b, static_cast<int64_t>(v));
    }
    // The fewest digits that read back as the same double.
    char text[32];
    // 0.1 reads back at 15 digits, while 0.1 + 0.2 needs 17 and becomes 0.30000000000000004.
    // Seventeen digits are enough for every double, so the last round needs no check.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (digits == 17 || std::strtod(text, nullptr) == v) break;
    }
    strbuf_append(b, text);
}

void Exposition::family(const char* name, expo_type type, const char* unit,
                        const char* help) noexcept {
    name_ = name;
    type_ = type;
    unit_ = unit;
    help_ = help;
    header_written_ = false;
    off_ = false;
}

void Exposition::family(const char* telvar_name, const char* node_name, expo_type type,
                        const char* unit, const char* help) noexcept {
    bool node = names_ == expo_names::node && node_name;
    family(node ? node_name : telvar_name, type, unit, help);
    // Set after the inner call, which clears off_. An empty node name matters in the node set
    // alone; telvar's set still writes the family.
    off_ = node && !*node_name;
}

void Exposition::header() noexcept {
    header_written_ = true;
    const char* name = name_;
    const char* unit = unit_;
    // A counter telvar_forks is announced as telvar_forks_total in the text format and as
    // telvar_forks in OpenMetrics; its samples are named telvar_forks_total in both.
    const char* suffix = format_ == expo_format::prometheus ? sample_suffix(type_) : "";
    strbuf_append_literal(b_, "# HELP ");
    strbuf_append(b_, name);
    strbuf_append(b_, suffix);
    strbuf_append_literal(b_, " ");
    append_help_text(b_, help_);
    strbuf_append_literal(b_, "\n# TYPE ");
    strbuf_append(b_, name);
    strbuf_append(b_, suffix);
    strbuf_append_literal(b_, " ");
    strbuf_append(b_, type_word(type_, format_));
    strbuf_append_literal(b_, "\n");
    if (unit && format_ == expo_format::openmetrics) {
        strbuf_append_literal(b_, "# UNIT ");
        strbuf_append(b_, name);
        strbuf_append_literal(b_, " ");
        strbuf_append(b_, unit);
        strbuf_append_literal(b_, "\n");
    }
}

void Exposition::sample_name(const expo_label* labels, int count) noexcept {
    if (!header_written_) header();
    strbuf_append(b_, name_);
    strbuf_append(b_, sample_suffix(type_));
    if (count > 0) {
        strbuf_append_literal(b_, "{");
        for (int i = 0; i < count; ++i) {
            if (i) strbuf_append_literal(b_, ",");
            strbuf_append(b_, labels[i].name);
            strbuf_append_literal(b_, "=\"");
            append_label_value(b_, labels[i].value);
            strbuf_append_literal(b_, "\"");
        }
        strbuf_append_literal(b_, "}");
    }
    strbuf_append_literal(b_, " ");
}

void Exposition::sample(const expo_label* labels, int count, double value) noexcept {
    // Returning before sample_name() drops the header along with the sample.
    if (off_) return;
    sample_name(labels, count);
    append_sample_value(b_, value);
    strbuf_append_literal(b_, "\n");
}

// Kept apart from the double overload so that counters above 2^53 are written exactly.
void Exposition::sample(const expo_label* labels, int count, uint64_t value) noexcept {
    if (off_) return;
    sample_name(labels, count);
    strbuf_append_u64(b_, value);
    strbuf_append_literal(b_, "\n");
}

void Exposition::finish() noexcept {
    if (format_ == expo_format::openmetrics) strbuf_append_literal(b_, "# EOF\n");
}

}  // namespace tv
