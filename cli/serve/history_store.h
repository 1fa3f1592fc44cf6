// The server's own history of every charted series, past the library's
// five-minute rings: the last hour at the sample interval and the last 24
// hours in one-minute buckets (min, mean, max). Kept in memory, and with a
// file also in SQLite, so that a restart keeps what was seen.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace telvar_serve {

// What the page can ask for: the latest 5 minutes or hour of samples, or
// the day of minute buckets.
enum class history_range { five_minutes, hour, day };

class history_store {
public:
    // interval_sec: the sampler's. minute_sec: the length of one bucket (60;
    // tests shorten it, and every tier with it: an hour is 60 buckets' time).
    history_store(double interval_sec, double minute_sec);
    ~history_store();
    history_store(const history_store&) = delete;
    history_store& operator=(const history_store&) = delete;

    // Keeps the history in the SQLite file at path as well, after loading
    // what it holds. A file that is not one of ours (another program's
    // database, a damaged one, anything else) is refused with one sentence
    // in error and left as it is.
    bool open_file(const std::string& path, std::string& error);

    // One round: the snapshot's text and those of telvar_load(),
    // telvar_memory_detail() and telvar_block_devices() (any may be null),
    // taken at wall time t.
    void record(double t, const char* snapshot, const char* load, const char* memory_detail,
                const char* block_devices);

    // Writes what the file has not got yet and closes it.
    void close();

    // The answer to GET /api/series: the named series (all when names is
    // empty) of the range, points after `since` only (0: all). False with a
    // sentence in error for an unknown name.
    bool answer(history_range range, const std::string& names, double since, std::string& out,
                std::string& error);

    // The series names, in their order.
    static const std::vector<const char*>& series_names();

private:
    static constexpr size_t k_series = 23;
    struct sample {
        double t;
        float v[k_series];
    };
    struct bucket {
        int64_t minute;  // t / minute_sec, rounded down
        uint32_t n[k_series];
        float min[k_series], max[k_series];
        double sum[k_series];
    };

    void add_sample(const sample& s);
    void add_to_bucket(int64_t minute, const float* v);
    void flush_locked();
    bool load_file(std::string& error);
    void warn(const char* what);

    const double interval_sec_;
    const double minute_sec_;
    const size_t fine_capacity_;
    std::mutex mutex_;
    std::vector<sample> fine_;  // a ring of fine_capacity_
    size_t fine_head_ = 0, fine_count_ = 0;
    std::vector<bucket> day_;  // a ring of the day's buckets
    size_t day_head_ = 0, day_count_ = 0;

    sqlite3* db_ = nullptr;
    std::vector<sample> unwritten_;
    double last_flush_ = 0;
    bool warned_ = false;
};

// "5m", "1h" or "24h".
bool parse_history_range(const std::string& text, history_range& out);

// GET /api/series?range=5m|1h|24h&names=cpu,memory&since=T: the parameters
// checked (unknown, repeated or bad ones give false and one sentence), then
// the store's answer.
bool series_query(history_store& store,
                  const std::vector<std::pair<std::string, std::string>>& query, std::string& out,
                  std::string& error);

}  // namespace telvar_serve
