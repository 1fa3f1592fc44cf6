// One thread takes the snapshot once per interval (it feeds the history
// rings and the streams); every other query runs when a request asks for it,
// at most once per interval for each set of arguments, so a route nobody
// watches costs nothing.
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

    // Takes the first round at once, with every query without arguments (so
    // each route has its answer ready before the server listens), then a
    // snapshot per interval on a thread of its own.
    void start();
    // Wakes the thread and waits for it; at most one collection still runs.
    void stop();

    // The snapshot of the latest round; null before the first.
    document snapshot();
    // The answer to a route, cached for the current round (the snapshot
    // route gets the round's own snapshot: taking another would advance the
    // history rings).
    answer query(const route& r, const arguments& args);
    // Runs f under the lock every library call takes here: the library's
    // texts stay valid only until the next call of the same query.
    void with_library(const std::function<void()>& f);

private:
    void take_round(bool every_query);
    answer call(const route& r, const arguments& args);
    bool cached_answer(const std::string& key, answer& out, uint64_t& round);
    void run();

    const double interval_sec_;
    listener on_round_;
    std::mutex library_;  // every library call
    std::mutex state_;    // the documents below
    std::condition_variable wake_;
    bool stopping_ = false;
    uint64_t round_ = 0;
    document snapshot_;
    struct cached {
        uint64_t round;
        answer result;
    };
    std::map<std::string, cached> cache_;
    std::thread thread_;
};

}  // namespace telvar_serve
