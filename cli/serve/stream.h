// Server-Sent Events: every client of /api/stream gets each round's
// snapshot as one event. A client waiting for the next round is suspended,
// so it holds no thread; the sampler resumes them all when it has one.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "compress.h"
#include "sampler.h"

namespace telvar_serve {

class stream_hub {
public:
    // At most this many streams at once; more get 503 (each holds a socket).
    static constexpr size_t k_max_clients = 64;

    explicit stream_hub(int retry_ms) : retry_ms_(retry_ms) {}

    // Called by the sampler after each round.
    void publish(uint64_t round, const document& snapshot);
    // Ends every stream (their connections are resumed to finish) and
    // refuses new ones; true once none is left suspended.
    void close();
    bool none_suspended();

    // The response for a new client, or null when there are too many.
    // last_event_id is the client's Last-Event-ID header (empty if none):
    // a client that has seen the latest round waits for the next one.
    // view, when given, makes each snapshot what this client may see; it
    // runs on the connection's thread, outside the hub's lock. coded, when
    // not identity, compresses the stream, each event flushed whole.
    using view = std::function<document(const document&)>;
    MHD_Response* open(MHD_Connection* connection, const std::string& last_event_id,
                       view shown = nullptr, coding coded = coding::identity);

private:
    struct client;
    static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max);
    static void release(void* cls);
    void take_suspended();
    void resume_taken();

    const int retry_ms_;
    std::mutex mutex_;
    std::set<client*> clients_;
    bool closing_ = false;
    uint64_t round_ = 0;
    document event_;  // the latest round as an event
    document snapshot_;  // and as it was taken
    std::vector<MHD_Connection*> to_resume_;  // taken from the suspended, not yet resumed
    int resuming_ = 0;       // resume_taken() calls under way
    std::mutex resume_mutex_;  // one resume_taken() at a time
};

}  // namespace telvar_serve
