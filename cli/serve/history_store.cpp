/*
 * Turns each set of JSON readings into one sample of 23 series and keeps it in two rings: fine
 * samples for about an hour, and per-minute minimum, sum, maximum and count for a day. Queries are
 * checked, then answered as JSON from these rings, not from the file. The optional SQLite file
 * fills the rings when it is opened and then receives new samples in batches; a failed write
 * leaves the rings intact. One mutex guards the rings and the unwritten samples: record, answer
 * and close take it, while add_sample, add_to_bucket and flush_locked expect it held.
 */
#include "history_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace telvar_serve {
namespace {

// "tvhs" in the file's header: a file without it is not ours.
constexpr int32_t k_application_id = 0x74766873;
// load_file refuses a file with any other number, so a change to the tables needs a new one here.
constexpr int32_t k_file_version = 1;
// Spans are counted in minutes and multiplied by minute_sec_, so a shorter minute shrinks all of
// them together: with 60 the hour is 3600 seconds, with 1 it is 60.
constexpr double k_minutes_per_hour = 60;
constexpr double k_minutes_per_day = 1440;
constexpr double k_minutes_shown_short = 5;
// The file is written at most this often (and when the server stops), so a
// crash loses at most these seconds.
constexpr double k_flush_sec = 10;
// Samples kept for the file while it cannot be written.
constexpr size_t k_max_unwritten = 600;
// Below 0.1 s the hour would need ever more samples; the server's interval
// never goes lower.
constexpr double k_min_interval = 0.1;

// A name's position is its index in sample::v and in the bucket arrays, so the order must match
// the order in which record() fills them. The file stores the names themselves: moving one here
// along with its reading keeps old files readable, while renaming one makes its old rows unknown
// to series_index, and they are skipped on loading.
const std::vector<const char*> k_names = {
    "cpu",        "cpu-user",   "cpu-system",      "cpu-iowait",  "cpu-steal", "cpu-irq",
    "load-1",     "memory",     "swap-in",         "swap-out",    "psi-cpu",   "psi-memory",
    "psi-io",     "psi-memory-full", "psi-io-full", "net-down",   "net-up",    "disk-read",
    "disk-write", "gpu",        "cpu-temp",   "block-iops", "block-busy",
};

// NAN stands for "no reading" from here on: buckets skip it, the file stores NULL and answers
// print null. A j that is not an object finds nothing and gives NAN as well.
float number(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return NAN;
    return it->get<float>();
}

// No list at all gives NAN, but an empty list gives 0: nothing to add up is a reading too. Items
// without the number are left out of the sum.
float sum_of(const nlohmann::json& list, const char* key) {
    if (!list.is_array()) return NAN;
    double total = 0;
    for (const auto& item : list) {
        const float v = number(item, key);
        if (!std::isnan(v)) total += v;
    }
    return static_cast<float>(total);
}

// Parsing without exceptions: missing or malformed text becomes an empty object, so its series
// turn into NAN and the rest of the sample is still recorded.
nlohmann::json parsed(const char* text) {
    if (text == nullptr) return nlohmann::json::object();
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

// Returns a reference into j or to one shared empty object, so lookups can be chained without
// checks; j must outlive the result.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!j.is_object()) return empty;
    const auto it = j.find(key);
    return it == j.end() ? empty : *it;
}

// JSON has no NaN or infinity, hence null. Callers pass "%.3f" for times, to keep the
// milliseconds, and "%.6g" for values, where 1234567 becomes 1.23457e+06, still a valid JSON
// number.
void append_number(std::string& out, double v, const char* format) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    out += text;
}

// One statement, prepared and finalised in one scope.
struct statement {
    // Stays null when preparing fails, which callers check before stepping; finalising null does
    // nothing. A statement has to go out of scope before its database is closed, or sqlite3_close
    // refuses.
    sqlite3_stmt* s = nullptr;
    statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~statement() { sqlite3_finalize(s); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
};

bool run(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives -1 for an unknown name or a NULL column, so rows of a series that is not in the list can
// be skipped.
int series_index(const unsigned char* name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < k_names.size(); ++i) {
        if (std::strcmp(reinterpret_cast<const char*>(name), k_names[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

bool parse_history_range(const std::string& text, history_range& out) {
    if (text == "5m") out = history_range::five_minutes;
    else if (text == "1h") out = history_range::hour;
    else if (text == "24h") out = history_range::day;
    else return false;
    return true;
}

// Checks the parameters in the order given and stops at the first bad one, with the reason in
// error. What is absent keeps its default: five minutes, all series, no lower time bound. The
// names themselves are checked later, by answer().
bool series_query(history_store& store,
                  const std::vector<std::pair<std::string, std::string>>& query, std::string& out,
                  std::string& error) {
    history_range range = history_range::five_minutes;
    std::string names;
    double since = 0;
    bool seen[3] = {false, false, false};
    for (const auto& [name, value] : query) {
        if (name == "token") continue;  // the access token, checked before any route
        // The position in seen, so that a repeated parameter is refused instead of the last one
        // winning.
        const int at = name == "range" ? 0 : name == "names" ? 1 : name == "since" ? 2 : -1;
        if (at < 0) {
            error = "unknown parameter '" + name + "'";
            return false;
        }
        if (seen[at]) {
            error = "parameter '" + name + "' given twice";
            return false;
        }
        seen[at] = true;
        if (at == 0 && !parse_history_range(value, range)) {
            error = "parameter 'range' must be one of: 5m, 1h, 24h";
            return false;
        }
        if (at == 1) {
            if (value.size() > 512) {
                error = "parameter 'names' is longer than 512 bytes";
                return false;
            }
            names = value;
        }
        if (at == 2) {
            char* end = nullptr;
            since = std::strtod(value.c_str(), &end);
            // The whole value must be a number: "12abc" leaves end at 'a'. The test for empty is
            // needed because strtod then stops at the terminating zero, which looks like a full
            // match.
            if (value.empty() || *end != '\0' || !std::isfinite(since) || since < 0) {
                error = "parameter 'since' must be a time in seconds since the epoch";
                return false;
            }
        }
    }
    return store.answer(range, names, since, out, error);
}

const std::vector<const char*>& history_store::series_names() { return k_names; }

// The fine ring has one slot more than the hour has intervals, so both ends of the span fit: an
// interval of 1 and a minute of 60 give 3600 + 1 slots. The day likewise has 1440 minutes plus the
// one still open. Members are initialised in the order of their declaration, so fine_capacity_ has
// to be declared after interval_sec_ and before fine_.
history_store::history_store(double interval_sec, double minute_sec)
    : interval_sec_(std::max(interval_sec, k_min_interval)),
      minute_sec_(minute_sec),
      fine_capacity_(static_cast<size_t>(std::ceil(k_minutes_per_hour * minute_sec / interval_sec_)) + 1),
      fine_(fine_capacity_),
      day_(static_cast<size_t>(k_minutes_per_day) + 1) {
    static_assert(sizeof(sample::v) / sizeof(float) == k_series);
    // The memory stated in docs/serve.md.
    static_assert(sizeof(sample) == 104 && sizeof(bucket) == 472);
    // The size of a vector is not known to the compiler, so this half of the check runs at start:
    // a name too few would make answer() and flush_locked read past the end of k_names.
    if (k_names.size() != k_series) std::abort();
}

history_store::~history_store() { close(); }

// Parses and computes before taking the lock, so that answers wait only for the insertion and, now
// and then, a flush. The references below point into the four parsed documents, which live until
// the end of the call.
void history_store::record(double t, const char* snapshot_text, const char* load_text,
                           const char* memory_text, const char* blocks_text) {
    const nlohmann::json snap = parsed(snapshot_text);
    const nlohmann::json blocks = parsed(blocks_text);
    const nlohmann::json load = parsed(load_text);
    const nlohmann::json mem = parsed(memory_text);
    const auto& cpu = member(snap, "cpu");
    const auto& memory = member(snap, "memory");
    const auto& split = member(load, "cpu_times_percent");
    const auto& pressure = member(load, "pressure");
    const auto& gpu = member(snap, "gpu");

    sample s{};
    // Milliseconds, as answers print it: a `since` read back from an answer
    // then names the point exactly.
    s.t = std::round(t * 1000) / 1000;
    float* v = s.v;
    size_t i = 0;
    v[i++] = number(cpu, "total_usage");
    // NAN in either part makes the sum NAN: a half-known value is recorded as missing and not as
    // too low.
    v[i++] = number(split, "user") + number(split, "nice");
    v[i++] = number(split, "system");
    v[i++] = number(split, "iowait");
    v[i++] = number(split, "steal");
    v[i++] = number(split, "irq") + number(split, "softirq");
    v[i++] = number(load, "load_1");
    const float total = number(memory, "total");
    // The comparison is false for a total of NAN as well as for 0, so neither reaches the
    // division.
    v[i++] = total > 0 ? 100.0f * number(memory, "used") / total : NAN;
    v[i++] = number(mem, "swap_in_bytes_sec");
    v[i++] = number(mem, "swap_out_bytes_sec");
    v[i++] = number(member(pressure, "cpu"), "some_avg10");
    v[i++] = number(member(pressure, "memory"), "some_avg10");
    v[i++] = number(member(pressure, "io"), "some_avg10");
    v[i++] = number(member(pressure, "memory"), "full_avg10");
    v[i++] = number(member(pressure, "io"), "full_avg10");
    v[i++] = sum_of(member(snap, "network"), "down_bytes_sec");
    v[i++] = sum_of(member(snap, "network"), "up_bytes_sec");
    v[i++] = sum_of(member(snap, "disks"), "read_bytes_sec");
    v[i++] = sum_of(member(snap, "disks"), "write_bytes_sec");
    // A machine without a GPU or a CPU sensor reports zeros: no series then.
    const auto name = gpu.find("name");
    const bool has_gpu = name != gpu.end() && name->is_string() && !name->get<std::string>().empty() &&
                         name->get<std::string>() != "unknown";
    v[i++] = has_gpu ? number(gpu, "usage_percent") : NAN;
    const float temperature = number(cpu, "temperature_c");
    v[i++] = temperature > 0 ? temperature : NAN;
    // Whole disks only: a partition's operations are its disk's too.
    float iops = NAN, busy = NAN;
    if (blocks.is_array()) {
        iops = 0;
        for (const auto& b : blocks) {
            // Counts only entries whose parent is an explicit null. An entry without that key gets
            // member()'s empty object, which is not null, and is skipped.
            if (!b.is_object() || !member(b, "parent").is_null()) continue;
            const float ops = number(b, "reads_sec") + number(b, "writes_sec");
            if (!std::isnan(ops)) iops += ops;
            const float b_busy = number(b, "busy_percent");
            // The busiest disk stands for the machine, since percentages of several disks do not
            // add up: 30 and 80 give 80. It stays NAN until one disk reports a value, whereas the
            // operations start from 0.
            if (!std::isnan(b_busy) && (std::isnan(busy) || b_busy > busy)) busy = b_busy;
        }
    }
    v[i++] = iops;
    v[i++] = busy;

    std::lock_guard<std::mutex> lock(mutex_);
    add_sample(s);
    // Without an open file nothing is queued, so unwritten_ cannot grow in a server that keeps its
    // history in memory only.
    if (db_ != nullptr) {
        unwritten_.push_back(s);
        if (t - last_flush_ >= std::min(k_flush_sec, minute_sec_)) flush_locked();
    }
}

void history_store::add_sample(const sample& s) {
    // A clock set back: what was kept would no longer be in order.
    if (fine_count_ > 0) {
        const sample& last = fine_[(fine_head_ + fine_count_ - 1) % fine_capacity_];
        // An equal time counts as set back too: times must rise strictly, because answer() finds
        // its first point by scanning from the oldest. The heads can stay where they are, since a
        // count of 0 empties a ring from any position.
        if (s.t <= last.t) {
            fine_count_ = 0;
            day_count_ = 0;
        }
    }
    // A full ring drops its oldest sample first. With 3601 slots, head 0 and count 3601, the head
    // moves to 1 and the count to 3600; the new sample then goes to (1 + 3600) % 3601 = 0, the
    // slot just freed.
    if (fine_count_ == fine_capacity_) {
        fine_head_ = (fine_head_ + 1) % fine_capacity_;
        --fine_count_;
    }
    fine_[(fine_head_ + fine_count_) % fine_capacity_] = s;
    ++fine_count_;
    // The minute is counted from the epoch, not from the start of the server: with a minute of 60,
    // a time of 125.5 falls into minute 2, which covers 120 up to 180.
    add_to_bucket(static_cast<int64_t>(std::floor(s.t / minute_sec_)), s.v);
}

void history_store::add_to_bucket(int64_t minute, const float* v) {
    bucket* b = day_count_ > 0 ? &day_[(day_head_ + day_count_ - 1) % day_.size()] : nullptr;
    // Only the newest bucket can match, as add_sample lets no time go backwards. A minute without
    // samples gets no bucket, so neighbours in the ring may lie further apart than one minute.
    // After a restart the last loaded bucket goes on filling if its minute is still running.
    if (b == nullptr || b->minute != minute) {
        if (day_count_ == day_.size()) {
            day_head_ = (day_head_ + 1) % day_.size();
            --day_count_;
        }
        b = &day_[(day_head_ + day_count_) % day_.size()];
        ++day_count_;
        *b = bucket{};
        b->minute = minute;
    }
    for (size_t i = 0; i < k_series; ++i) {
        // Each series has its own count, so a missing reading neither pulls the mean down nor
        // becomes the minimum. For readings 2, NAN and 4 the bucket holds a count of 2 and a sum
        // of 6, a mean of 3.
        if (std::isnan(v[i])) continue;
        if (b->n[i] == 0 || v[i] < b->min[i]) b->min[i] = v[i];
        if (b->n[i] == 0 || v[i] > b->max[i]) b->max[i] = v[i];
        b->sum[i] += v[i];
        ++b->n[i];
    }
}

// Resolves the names before touching out or the lock, so an unknown series fails with out
// unchanged. The times are one array and each series is an array of the same length, matched by
// position; that is why gaps are printed as null and not left out.
bool history_store::answer(history_range range, const std::string& names, double since,
                           std::string& out, std::string& error) {
    std::vector<size_t> chosen;
    size_t start = 0;
    while (start < names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;  // "cpu,,memory," as a list joined loosely
        const int i = series_index(reinterpret_cast<const unsigned char*>(name.c_str()));
        if (i < 0) {
            error = "unknown series '" + name + "'";
            return false;
        }
        // A name given twice would be a duplicate key in the JSON object. The first mention sets
        // the order: "memory,cpu,memory" gives memory, then cpu.
        if (std::find(chosen.begin(), chosen.end(), size_t(i)) == chosen.end()) chosen.push_back(i);
    }
    // Reached with an empty list and also with one of commas only; both mean all series.
    if (chosen.empty()) {
        for (size_t i = 0; i < k_series; ++i) chosen.push_back(i);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    out = "{\"range\":\"";
    out += range == history_range::five_minutes ? "5m" : range == history_range::hour ? "1h" : "24h";
    out += "\",\"span\":";
    const double minutes = range == history_range::five_minutes ? k_minutes_shown_short
                           : range == history_range::hour       ? k_minutes_per_hour
                                                                : k_minutes_per_day;
    append_number(out, minutes * minute_sec_, "%.6g");
    out += ",\"step\":";
    if (range == history_range::day) {
        append_number(out, minute_sec_, "%.6g");
        // Pointers into the ring, valid only while the lock is held.
        std::vector<const bucket*> shown;
        for (size_t k = 0; k < day_count_; ++k) {
            const bucket& b = day_[(day_head_ + k) % day_.size()];
            // A bucket starting exactly at since is sent again, unlike a fine sample: the newest
            // minute may still be filling, so a client that passes back its last time gets the
            // updated values for it.
            if (since <= 0 || static_cast<double>(b.minute) * minute_sec_ >= since) shown.push_back(&b);
        }
        out += ",\"t\":[";
        for (size_t k = 0; k < shown.size(); ++k) {
            if (k) out += ',';
            append_number(out, static_cast<double>(shown[k]->minute) * minute_sec_, "%.3f");
        }
        out += "],\"series\":{";
        for (size_t c = 0; c < chosen.size(); ++c) {
            const size_t i = chosen[c];
            if (c) out += ',';
            out += '"';
            out += k_names[i];
            out += "\":{";
            const char* parts[] = {"min", "mean", "max"};
            for (int p = 0; p < 3; ++p) {
                if (p) out += ',';
                out += '"';
                out += parts[p];
                out += "\":[";
                for (size_t k = 0; k < shown.size(); ++k) {
                    const bucket& b = *shown[k];
                    if (k) out += ',';
                    // The count is tested first, as an empty series holds zeros that would pass
                    // for readings, and the mean would divide by 0.
                    const double value = b.n[i] == 0 ? NAN
                                         : p == 0    ? b.min[i]
                                         : p == 1    ? b.sum[i] / b.n[i]
                                                     : b.max[i];
                    append_number(out, value, "%.6g");
                }
                out += ']';
            }
            out += '}';
        }
        out += "}}";
        return true;
    }
    append_number(out, interval_sec_, "%.6g");
    double from = since;
    if (range == history_range::five_minutes && fine_count_ > 0) {
        const double latest = fine_[(fine_head_ + fine_count_ - 1) % fine_capacity_].t;
        // Counted back from the newest sample and not from the clock: with a newest time of 1000
        // and a minute of 60, points after 700 are shown. The later of this bound and since wins.
        from = std::max(from, latest - k_minutes_shown_short * minute_sec_);
    }
    // Skips times up to and including from, so a client that passes back the last time it received
    // gets only newer points, or empty arrays when there are none.
    size_t first = 0;
    while (first < fine_count_ && fine_[(fine_head_ + first) % fine_capacity_].t <= from) ++first;
    out += ",\"t\":[";
    for (size_t k = first; k < fine_count_; ++k) {
        if (k > first) out += ',';
        append_number(out, fine_[(fine_head_ + k) % fine_capacity_].t, "%.3f");
    }
    out += "],\"series\":{";
    for (size_t c = 0; c < chosen.size(); ++c) {
        const size_t i = chosen[c];
        if (c) out += ',';
        out += '"';
        out += k_names[i];
        out += "\":[";
        for (size_t k = first; k < fine_count_; ++k) {
            if (k > first) out += ',';
            append_number(out, fine_[(fine_head_ + k) % fine_capacity_].v[i], "%.6g");
        }
        out += ']';
    }
    out += "}}";
    return true;
}

// --- the file

bool history_store::open_file(const std::string& path, std::string& error) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails; it carries the message and still
        // has to be closed, after the message is copied.
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    // Another process holding the file's lock is waited for up to two seconds before a statement
    // fails.
    sqlite3_busy_timeout(db, 2000);
    // load_file works on db_, so it is set before the file is accepted and reset on each failure
    // below; otherwise record() would go on writing to a refused file.
    db_ = db;
    // A file of zero bytes counts as new, as there is nothing in it to lose. Any other existing
    // file has to pass load_file's checks, which only read.
    const bool fresh = !exists || st.st_size == 0;
    if (fresh) {
        const std::string schema =
            "PRAGMA application_id = " + std::to_string(k_application_id) +
            "; PRAGMA user_version = " + std::to_string(k_file_version) +
            "; BEGIN;"
            " CREATE TABLE samples(t REAL NOT NULL, series TEXT NOT NULL, value REAL,"
            " PRIMARY KEY (t, series)) WITHOUT ROWID;"
            " CREATE TABLE minutes(t REAL NOT NULL, series TEXT NOT NULL, n INTEGER NOT NULL,"
            " min REAL, mean REAL, max REAL, PRIMARY KEY (t, series)) WITHOUT ROWID;"
            " COMMIT;";
        if (!run(db, schema.c_str())) {
            error = "cannot write " + path + ": " + sqlite3_errmsg(db);
            sqlite3_close(db);
            db_ = nullptr;
            return false;
        }
    } else if (!load_file(error)) {
        error = path + " " + error + "; it is left as it is";
        sqlite3_close(db);
        db_ = nullptr;
        return false;
    }
    run(db, "PRAGMA synchronous = NORMAL");
    return true;
}

// Checks that the file is ours and whole, then loads what is still recent.
bool history_store::load_file(std::string& error) {
    // Gives the first column of the first row both as a number and as text, since the first two
    // checks need the number and quick_check the text. The text is copied, because SQLite's
    // pointer dies with the statement.
    auto pragma = [this](const char* sql, int64_t& value, std::string& text) {
        statement st(db_, sql);
        if (st.s == nullptr || sqlite3_step(st.s) != SQLITE_ROW) return false;
        value = sqlite3_column_int64(st.s, 0);
        const unsigned char* t = sqlite3_column_text(st.s, 0);
        text = t ? reinterpret_cast<const char*>(t) : "";
        return true;
    };
    int64_t value = 0;
    std::string text;
    if (!pragma("PRAGMA application_id", value, text)) {
        error = std::string("is not a telvar history file (") + sqlite3_errmsg(db_) + ")";
        return false;
    }
    if (value != k_application_id) {
        error = "is a database of another program, not a telvar history file";
        return false;
    }
    if (!pragma("PRAGMA user_version", value, text) || value != k_file_version) {
        error = "is a telvar history file of another version (" + std::to_string(value) + ")";
        return false;
    }
    // A sound database gives the single row "ok"; otherwise the first row describes a problem and
    // goes into the message.
    if (!pragma("PRAGMA quick_check", value, text) || text != "ok") {
        error = "is damaged (" + (text.empty() ? std::string(sqlite3_errmsg(db_)) : text) + ")";
        return false;
    }
    statement samples(db_, "SELECT t, series, value FROM samples WHERE t >= ? ORDER BY t");
    statement minutes(db_, "SELECT t, series, n, min, mean, max FROM minutes WHERE t >= ? ORDER BY t");
    if (samples.s == nullptr || minutes.s == nullptr) {
        error = std::string("is damaged (") + sqlite3_errmsg(db_) + ")";
        return false;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const double t_now = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;

    std::lock_guard<std::mutex> lock(mutex_);
    // The day first, then the hour's samples after it without counting them
    // into the buckets again.
    sqlite3_bind_double(minutes.s, 1, t_now - k_minutes_per_day * minute_sec_);
    int64_t current = INT64_MIN;
    bucket* b = nullptr;
    while (sqlite3_step(minutes.s) == SQLITE_ROW) {
        // The time was stored as minute * minute_sec_, and dividing it again can land just under
        // the whole number: 28.9999999 must still give 29, not 28.
        const int64_t minute =
            static_cast<int64_t>(std::floor(sqlite3_column_double(minutes.s, 0) / minute_sec_ + 1e-6));
        const int i = series_index(sqlite3_column_text(minutes.s, 1));
        // Rows come sorted by time, so one minute's series are adjacent and a change of minute
        // opens the next bucket. A row of an unknown series still opens it, but adds no values.
        if (minute != current) {
            if (day_count_ == day_.size()) {
                day_head_ = (day_head_ + 1) % day_.size();
                --day_count_;
            }
            b = &day_[(day_head_ + day_count_) % day_.size()];
            ++day_count_;
            *b = bucket{};
            b->minute = current = minute;
        }
        const int64_t n = sqlite3_column_int64(minutes.s, 2);
        if (i < 0 || n <= 0 || sqlite3_column_type(minutes.s, 4) == SQLITE_NULL) continue;
        b->n[i] = static_cast<uint32_t>(n);
        b->min[i] = static_cast<float>(sqlite3_column_double(minutes.s, 3));
        // The file has the mean, the bucket needs the sum: a mean of 3 over 2 readings gives back
        // 6, and later readings of the same minute can be added to it.
        b->sum[i] = sqlite3_column_double(minutes.s, 4) * static_cast<double>(n);
        b->max[i] = static_cast<float>(sqlite3_column_double(minutes.s, 5));
    }
    sqlite3_bind_double(samples.s, 1, t_now - k_minutes_per_hour * minute_sec_);
    sample s{};
    // Marks that no sample has been collected yet; keep() ignores it, so the first row does not
    // store an empty sample.
    s.t = -1;
    auto keep = [this](const sample& done) {
        if (done.t < 0) return;
        if (fine_count_ == fine_capacity_) {
            fine_head_ = (fine_head_ + 1) % fine_capacity_;
            --fine_count_;
        }
        fine_[(fine_head_ + fine_count_) % fine_capacity_] = done;
        ++fine_count_;
    };
    while (sqlite3_step(samples.s) == SQLITE_ROW) {
        const double t = sqlite3_column_double(samples.s, 0);
        // A sample is spread over one row per series. A new time means the one before is complete;
        // it is stored, and the next starts with all series missing until their rows turn up.
        if (t != s.t) {
            keep(s);
            s = sample{};
            s.t = t;
            std::fill(std::begin(s.v), std::end(s.v), NAN);
        }
        const int i = series_index(sqlite3_column_text(samples.s, 1));
        if (i >= 0 && sqlite3_column_type(samples.s, 2) != SQLITE_NULL) {
            s.v[i] = static_cast<float>(sqlite3_column_double(samples.s, 2));
        }
    }
    // No later row follows the last sample to push it out of the loop.
    keep(s);
    last_flush_ = t_now;
    return true;
}

// Writes the queued samples, rewrites the minutes they touched and deletes what is too old, all in
// one transaction, so that the two tables agree after a crash. Once ok is false the remaining
// steps are skipped and the transaction is rolled back.
void history_store::flush_locked() {
    if (db_ == nullptr) return;
    const double latest = fine_count_ ? fine_[(fine_head_ + fine_count_ - 1) % fine_capacity_].t : 0;
    bool ok = run(db_, "BEGIN");
    {
        statement add(db_, "INSERT OR REPLACE INTO samples(t, series, value) VALUES (?, ?, ?)");
        ok = ok && add.s != nullptr;
        for (const sample& s : unwritten_) {
            // Missing readings get a row as well, with NULL, so a sample's time survives even if
            // all its series are missing. REPLACE lets the same time and series be written again.
            for (size_t i = 0; ok && i < k_series; ++i) {
                sqlite3_reset(add.s);
                sqlite3_bind_double(add.s, 1, s.t);
                sqlite3_bind_text(add.s, 2, k_names[i], -1, SQLITE_STATIC);
                if (std::isnan(s.v[i])) sqlite3_bind_null(add.s, 3);
                else sqlite3_bind_double(add.s, 3, s.v[i]);
                ok = sqlite3_step(add.s) == SQLITE_DONE;
            }
        }
        // The buckets the samples above fell into (the open one included).
        statement put(db_,
                      "INSERT OR REPLACE INTO minutes(t, series, n, min, mean, max)"
                      " VALUES (?, ?, ?, ?, ?, ?)");
        ok = ok && put.s != nullptr;
        const double oldest = unwritten_.empty() ? latest : unwritten_.front().t;
        // Earlier minutes have not changed since they were written. If the oldest queued sample is
        // at 605 and a minute is 60, the buckets from minute 10 on are written, the open one again
        // at each flush until it is over.
        const int64_t from = static_cast<int64_t>(std::floor(oldest / minute_sec_));
        for (size_t k = 0; ok && k < day_count_; ++k) {
            const bucket& b = day_[(day_head_ + k) % day_.size()];
            if (b.minute < from) continue;
            for (size_t i = 0; ok && i < k_series; ++i) {
                sqlite3_reset(put.s);
                sqlite3_bind_double(put.s, 1, static_cast<double>(b.minute) * minute_sec_);
                sqlite3_bind_text(put.s, 2, k_names[i], -1, SQLITE_STATIC);
                sqlite3_bind_int64(put.s, 3, b.n[i]);
                if (b.n[i] == 0) {
                    for (int c = 4; c <= 6; ++c) sqlite3_bind_null(put.s, c);
                } else {
                    sqlite3_bind_double(put.s, 4, b.min[i]);
                    sqlite3_bind_double(put.s, 5, b.sum[i] / b.n[i]);
                    sqlite3_bind_double(put.s, 6, b.max[i]);
                }
                ok = sqlite3_step(put.s) == SQLITE_DONE;
            }
        }
        statement old_samples(db_, "DELETE FROM samples WHERE t < ?");
        statement old_minutes(db_, "DELETE FROM minutes WHERE t < ?");
        ok = ok && old_samples.s != nullptr && old_minutes.s != nullptr;
        if (ok) {
            // The age is measured from the newest sample, not from the clock. With no samples
            // latest is 0, both bounds are negative, and no time since the epoch is deleted.
            sqlite3_bind_double(old_samples.s, 1, latest - k_minutes_per_hour * minute_sec_);
            sqlite3_bind_double(old_minutes.s, 1, latest - k_minutes_per_day * minute_sec_);
            ok = sqlite3_step(old_samples.s) == SQLITE_DONE && sqlite3_step(old_minutes.s) == SQLITE_DONE;
        }
    }
    // The block above has ended, so its statements are finalised before the transaction is. The
    // queue is emptied only after a successful commit.
    if (ok && run(db_, "COMMIT")) {
        unwritten_.clear();
    } else {
        run(db_, "ROLLBACK");
        warn(sqlite3_errmsg(db_));
        // What could not be written waits for the next try, up to a bound:
        // the memory tiers keep it all the same.
        if (unwritten_.size() > k_max_unwritten) {
            // Drops the oldest: of 605 queued samples the first 5 go.
            unwritten_.erase(unwritten_.begin(), unwritten_.end() - k_max_unwritten);
        }
    }
    // Set after a failure too, so the next try waits for the usual interval instead of coming with
    // every sample.
    last_flush_ = latest;
}

void history_store::warn(const char* what) {
    // One warning for each store; a full disk would otherwise print one at every flush.
    if (warned_) return;
    warned_ = true;
    std::fprintf(stderr, "telvar: warning: the history file could not be written (%s); the history is "
                         "kept in memory\n", what);
}

// Writes what is still queued, then closes. A second call, such as the destructor's after an
// explicit one, finds db_ null and does nothing; samples recorded later stay in memory only.
void history_store::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return;
    flush_locked();
    sqlite3_close(db_);
    db_ = nullptr;
}

}  // namespace telvar_serve
