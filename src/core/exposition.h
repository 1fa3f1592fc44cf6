// Writing the metrics exposition: the Prometheus text format 0.0.4 and
// OpenMetrics 1.0 from one description of each family.
#pragma once

#include <cstdint>

#include "core/strbuf.h"

namespace tv {

enum class expo_format { prometheus, openmetrics };
// untyped: a family the node exporter leaves without a type, written as
// such (OpenMetrics says unknown) so the two sets match.
enum class expo_type { counter, gauge, info, untyped };
// Whose names the families carry: telvar's own, or the Prometheus node
// exporter's, so dashboards and rules written for it work unchanged.
enum class expo_names { telvar, node };

struct expo_label {
    const char* name;
    const char* value;
};

class Exposition {
public:
    Exposition(strbuf* b, expo_format format, expo_names names = expo_names::telvar) noexcept
        : b_(b), format_(format), names_(names) {}

    expo_names names() const noexcept { return names_; }

    // Starts a family. name is the metric's base name without a `_total` or
    // `_info` suffix (the suffix is added where the format wants it); unit,
    // when given, must be the name's last word, as OpenMetrics requires. The
    // texts must live until the next family; its header is written with its
    // first sample, so a family without samples leaves no trace.
    void family(const char* name, expo_type type, const char* unit, const char* help) noexcept;
    // Starts a family under the name of the exposition's name set. node_name
    // nullptr: the family has no counterpart there and keeps telvar's name in
    // both sets; "": the node set leaves it out (another family there carries
    // its figures), and its samples are dropped.
    void family(const char* telvar_name, const char* node_name, expo_type type, const char* unit,
                const char* help) noexcept;
    // One sample of the family begun last; labels may be empty.
    void sample(const expo_label* labels, int count, double value) noexcept;
    void sample(const expo_label* labels, int count, uint64_t value) noexcept;
    void sample(double value) noexcept { sample(nullptr, 0, value); }
    void sample(uint64_t value) noexcept { sample(nullptr, 0, value); }
    // Ends the exposition (OpenMetrics says so with `# EOF`).
    void finish() noexcept;

private:
    void sample_name(const expo_label* labels, int count) noexcept;
    void header() noexcept;
    strbuf* b_;
    expo_format format_;
    expo_names names_;
    bool off_ = false;
    const char* name_ = "";
    expo_type type_ = expo_type::gauge;
    const char* unit_ = nullptr;
    const char* help_ = "";
    bool header_written_ = true;
};

// Label values: backslash, double quote and newline escaped; any byte that
// is not part of well-formed UTF-8 becomes U+FFFD.
void append_label_value(strbuf* b, const char* text) noexcept;
// A sample value as Prometheus reads it: integers in full, other values with
// as many digits as it takes to read back the same double; NaN and +Inf/-Inf.
void append_sample_value(strbuf* b, double v) noexcept;

}  // namespace tv
