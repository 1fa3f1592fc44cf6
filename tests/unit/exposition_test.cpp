// The exposition writer: both formats from one description, label and help
// escaping, and sample values as Prometheus reads them.
#include "core/exposition.h"

#include <gtest/gtest.h>

#include <string>

using namespace tv;

namespace {

// Owns the buffer that the writer appends to. Exposition is handed only a pointer to it, so each
// test declares its Doc first and lets it outlive the writer.
struct Doc {
    strbuf b{};
    Doc() { strbuf_init(&b, 64); }
    ~Doc() { strbuf_free(&b); }
    // Builds the string from the data pointer alone, so it relies on the terminating null and
    // would stop early at a null byte inside the text.
    std::string text() const { return b.data; }
};

// Feeds the same calls to either format, so the two expected texts differ only by what the writer
// does. Each family is opened before its samples, and finish comes last because it writes the "#
// EOF" line in OpenMetrics; in the Prometheus format it adds nothing.
void write_families(Exposition& e) {
    expo_label cpu0[] = {{"cpu", "0"}, {"mode", "user"}};
    // The name is given without a suffix: the writer puts _total on the sample line in both
    // formats, but on the HELP and TYPE lines only for Prometheus.
    e.family("telvar_cpu_seconds", expo_type::counter, "seconds", "Seconds the CPUs spent in each mode.");
    e.sample(cpu0, 2, 12.5);
    e.family("telvar_load1", expo_type::gauge, nullptr, "1-minute load average.");
    e.sample(0.25);
    expo_label os[] = {{"hostname", "vm"}, {"release", "6.1"}};
    e.family("telvar_os", expo_type::info, nullptr, "The machine's facts.");
    e.sample(os, 2, uint64_t{1});
    e.finish();
}

}  // namespace

TEST(Exposition, PrometheusTextNamesFamiliesBySamples) {
    Doc d;
    Exposition e(&d.b, expo_format::prometheus);
    write_families(e);
    EXPECT_EQ(d.text(),
              "# HELP telvar_cpu_seconds_total Seconds the CPUs spent in each mode.\n"
              "# TYPE telvar_cpu_seconds_total counter\n"
              "telvar_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 12.5\n"
              "# HELP telvar_load1 1-minute load average.\n"
              "# TYPE telvar_load1 gauge\n"
              "telvar_load1 0.25\n"
              "# HELP telvar_os_info The machine's facts.\n"
              "# TYPE telvar_os_info gauge\n"
              "telvar_os_info{hostname=\"vm\",release=\"6.1\"} 1\n");
}

// Only the family with a unit gets a UNIT line; a null unit leaves it out.
TEST(Exposition, OpenMetricsHasUnitsInfoAndEof) {
    Doc d;
    Exposition e(&d.b, expo_format::openmetrics);
    write_families(e);
    EXPECT_EQ(d.text(),
              "# HELP telvar_cpu_seconds Seconds the CPUs spent in each mode.\n"
              "# TYPE telvar_cpu_seconds counter\n"
              "# UNIT telvar_cpu_seconds seconds\n"
              "telvar_cpu_seconds_total{cpu=\"0\",mode=\"user\"} 12.5\n"
              "# HELP telvar_load1 1-minute load average.\n"
              "# TYPE telvar_load1 gauge\n"
              "telvar_load1 0.25\n"
              "# HELP telvar_os The machine's facts.\n"
              "# TYPE telvar_os info\n"
              "telvar_os_info{hostname=\"vm\",release=\"6.1\"} 1\n"
              "# EOF\n");
}

TEST(Exposition, LabelValuesAndHelpAreEscaped) {
    Doc d;
    Exposition e(&d.b, expo_format::prometheus);
    // The byte ff can never occur in UTF-8, so it comes out as the replacement character (ef bf
    // bd), while the valid pair c3 a9 passes unchanged.
    expo_label l[] = {{"mountpoint", "/mnt/a \"b\"\\c\nd\xff\xc3\xa9"}};
    e.family("telvar_x", expo_type::gauge, nullptr, "back\\slash\nnewline");
    e.sample(l, 1, uint64_t{7});
    EXPECT_EQ(d.text(),
              "# HELP telvar_x back\\\\slash\\nnewline\n"
              "# TYPE telvar_x gauge\n"
              "telvar_x{mountpoint=\"/mnt/a \\\"b\\\"\\\\c\\nd\xEF\xBF\xBD\xc3\xa9\"} 7\n");
}

TEST(Exposition, SampleValuesReadBackExactly) {
    // The expected values are text because NaN never compares equal to itself. Whole numbers are
    // still written out in full at 1e15, and 1e16 takes an exponent.
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-3.0, "-3"},
        {1e15, "1000000000000000"},
        {1e16, "1e+16"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {__builtin_nan(""), "NaN"},
        {__builtin_inf(), "+Inf"},
        {-__builtin_inf(), "-Inf"},
    };
    for (const Case& c : cases) {
        // append_sample_value adds to what the buffer holds, so every case needs a fresh one.
        Doc d;
        append_sample_value(&d.b, c.v);
        EXPECT_EQ(d.text(), c.text) << c.v;
    }
}

// A family without a type: "untyped" in the text format, "unknown" in
// OpenMetrics, and its sample name without a suffix in both.
TEST(Exposition, UntypedFamilyInBothFormats) {
    for (expo_format format : {expo_format::prometheus, expo_format::openmetrics}) {
        Doc d;
        Exposition e(&d.b, format);
        e.family("node_netstat_Tcp_InSegs", expo_type::untyped, nullptr, "Segments.");
        // finish is not called here, so the OpenMetrics text expected below has no "# EOF" line.
        e.sample(uint64_t{7});
        bool om = format == expo_format::openmetrics;
        EXPECT_EQ(d.text(), std::string("# HELP node_netstat_Tcp_InSegs Segments.\n"
                                        "# TYPE node_netstat_Tcp_InSegs ") +
                                (om ? "unknown" : "untyped") + "\nnode_netstat_Tcp_InSegs 7\n");
    }
}
