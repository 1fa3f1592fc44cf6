#include "sampler.h"

#include <chrono>
#include <cstring>

#include "telvar.h"

namespace telvar_serve {
namespace {

// Distinct argument sets kept at once; past it the cache starts afresh, so a
// client cycling through filters cannot grow it without bound.
constexpr size_t k_max_cached = 256;

// Queries whose figures the server's history charts: taken with each
// round's snapshot, so the history and the page read the same figures.
bool is_charted(const std::string& name) {
    return name == "load" || name == "memory_detail" || name == "block_devices";
}

// Null becomes an empty document, which leaves a null text in an answer free to mean that nothing
// was found.
document copy_of(const char* text) { return std::make_shared<const std::string>(text ? text : ""); }

}  // namespace

sampler::sampler(double interval_sec, listener on_round)
    : interval_sec_(interval_sec), on_round_(std::move(on_round)) {}

sampler::~sampler() { stop(); }

// The first round, with its listener call, runs on the caller's thread before thread_ exists.
void sampler::start() {
    take_round(true);
    thread_ = std::thread([this] { run(); });
}

void sampler::stop() {
    {
        // Set under the mutex run() waits with, so the notification cannot slip in between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(state_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void sampler::take_round(bool every_query) {
    document snapshot;
    std::map<std::string, cached> answers;
    {
        std::lock_guard<std::mutex> lock(library_);
        snapshot = copy_of(telvar_snapshot());
        arguments none;
        for (const route& r : routes()) {
            if (!r.params.empty()) continue;
            none.key = r.name;
            if (none.key == "snapshot") continue;
            if (every_query || is_charted(none.key)) answers[none.key] = cached{0, call(r, none)};
        }
    }
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(state_);
        snapshot_ = snapshot;
        round = ++round_;
        cache_.clear();  // answers of the previous round are stale now
        for (auto& [key, value] : answers) {
            value.round = round;
            cache_.emplace(key, std::move(value));
        }
    }
    if (on_round_) on_round_(round, snapshot);
}

void sampler::run() {
    using clock = std::chrono::steady_clock;
    const auto step = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(interval_sec_));
    auto next = clock::now() + step;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        }
        take_round(false);
        // Counting from the planned time stops drift: with a 1 s step, a round due at 10 that ends
        // at 10.3 is followed by one at 11.
        next += step;
        // After a stall (a suspended machine) the rounds start afresh
        // instead of catching up in a burst.
        if (next < clock::now()) next = clock::now() + step;
    }
}

document sampler::snapshot() {
    std::lock_guard<std::mutex> lock(state_);
    return snapshot_;
}

// Runs the query; the caller holds the library's lock.
answer sampler::call(const route& r, const arguments& args) {
    answer result;
    const char* text = r.call(args);
    if (r.empty_means_missing && text != nullptr && std::string(text) == "{}") {
        const char* message = telvar_last_error();
        result.error = message != nullptr && message[0] ? message : "not found";
    } else {
        result.text = copy_of(text);
    }
    return result;
}

bool sampler::cached_answer(const std::string& key, answer& out, uint64_t& round) {
    std::lock_guard<std::mutex> lock(state_);
    // Set on a miss too, since query() must know which round its own answer will belong to.
    round = round_;
    auto it = cache_.find(key);
    if (it == cache_.end() || it->second.round != round_) return false;
    out = it->second.result;
    return true;
}

answer sampler::query(const route& r, const arguments& args) {
    uint64_t round = 0;
    answer result;
    if (std::strcmp(r.name, "snapshot") == 0) {
        result.text = snapshot();
        if (!result.text) result.error = "not sampled yet";
        return result;
    }
    if (cached_answer(args.key, result, round)) return result;
    {
        std::lock_guard<std::mutex> lock(library_);
        // Another request with the same arguments may have answered meanwhile.
        if (cached_answer(args.key, result, round)) return result;
        result = call(r, args);
    }
    std::lock_guard<std::mutex> lock(state_);
    // If a new round was published while the query ran, the caller still gets the answer, but it
    // is not cached under a round it was not made for.
    if (round == round_) {
        if (cache_.size() >= k_max_cached) cache_.clear();
        cache_[args.key] = cached{round, result};
    }
    return result;
}

void sampler::with_library(const std::function<void()>& f) {
    std::lock_guard<std::mutex> lock(library_);
    f();
}

}  // namespace telvar_serve
