// One thread measures the machine once per interval and keeps the latest
// documents; requests read what it kept and never start a collection of
// their own, except queries with arguments, which run at most once per
// interval for each set of arguments.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "routes.h"

namespace telvar_serve {

using document = std::shared_ptr<const std::string>;

struct answer {
    document text;      // null when the thing asked for does not exist
    std::string error;  // the library's message then
};

class sampler {
public:
    // Called on the sampler's thread after each round with its number and
    // the snapshot taken in it.
    using listener = std::function<void(uint64_t round, const document& snapshot)>;

    sampler(double interval_sec, listener on_round);
    ~sampler();
    sampler(const sampler&) = delete;
    sampler& operator=(const sampler&) = delete;

    // Takes the first round at once (so every route has an answer before the
    // server listens), then one per interval on a thread of its own.
    void start();
    // Wakes the thread and waits for it; at most one collection still runs.
    void stop();

    // The latest document of a route without arguments (sampled each round).
    document latest(const std::string& name);
    // The answer to a route with arguments, cached for the current round.
    answer query(const route& r, const arguments& args);
    // Runs f under the lock every library call takes here: the library's
    // texts stay valid only until the next call of the same query.
    void with_library(const std::function<void()>& f);

private:
    void take_round();
    bool cached_answer(const std::string& key, answer& out, uint64_t& round);
    void run();

    const double interval_sec_;
    listener on_round_;
    std::mutex library_;  // every library call
    std::mutex state_;    // the documents below
    std::condition_variable wake_;
    bool stopping_ = false;
    uint64_t round_ = 0;
    std::map<std::string, document> latest_;
    struct cached {
        uint64_t round;
        answer result;
    };
    std::map<std::string, cached> cache_;
    std::thread thread_;
};

}  // namespace telvar_serve
