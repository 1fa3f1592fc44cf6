#include "stream.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace telvar_serve {
namespace {

// The block is what an HTTP/1.0 client's events are read into; a chunked
// (HTTP/1.1) stream is read straight into the connection's own buffer, so
// a large block would only cost every client memory.
constexpr size_t k_block_bytes = 4 * 1024;

document event_of(uint64_t round, const document& snapshot) {
    auto event = std::make_shared<std::string>();
    // Compact JSON holds no line break, so the document is one data line.
    event->reserve(snapshot->size() + 32);
    *event += "id: " + std::to_string(round) + "\ndata: ";
    *event += *snapshot;
    *event += "\n\n";
    return event;
}

}  // namespace

struct stream_hub::client {
    stream_hub* hub;
    MHD_Connection* connection;
    uint64_t seen_round;
    document pending;  // the event being sent
    size_t offset = 0;
    bool suspended = false;
    view shown;
    // A compressed stream: its compressor, and the pending event as sent.
    std::unique_ptr<deflater> z;
    std::string coded;

    // What goes out of the pending event; false when it cannot be coded.
    bool code_pending() {
        if (!z) return true;
        coded.clear();
        return z->part(*pending, coded);
    }
    const std::string& out() const { return z ? coded : *pending; }
};

void stream_hub::publish(uint64_t round, const document& snapshot) {
    document event = event_of(round, snapshot);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round_ = round;
        event_ = std::move(event);
        snapshot_ = snapshot;
        take_suspended();
    }
    resume_taken();
}

// Under the lock: the suspended connections, marked running again. A
// suspended connection cannot end, so it may be resumed after the lock is
// let go, and the workers it wakes do not queue up behind the hub's lock.
void stream_hub::take_suspended() {
    for (client* c : clients_) {
        if (c->suspended) {
            c->suspended = false;
            to_resume_.push_back(c->connection);
        }
    }
    ++resuming_;
}

void stream_hub::resume_taken() {
    std::lock_guard<std::mutex> lock(resume_mutex_);
    std::vector<MHD_Connection*> connections;
    {
        std::lock_guard<std::mutex> hub(mutex_);
        connections.swap(to_resume_);
    }
    for (MHD_Connection* connection : connections) MHD_resume_connection(connection);
    std::lock_guard<std::mutex> hub(mutex_);
    --resuming_;
}

void stream_hub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        take_suspended();
    }
    resume_taken();
}

bool stream_hub::none_suspended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resuming_ > 0) return false;
    for (client* c : clients_) {
        if (c->suspended) return false;
    }
    return true;
}

MHD_Response* stream_hub::open(MHD_Connection* connection, const std::string& last_event_id,
                               view shown, coding coded) {
    auto c = std::make_unique<client>(client{this, connection, 0, nullptr, 0, false, std::move(shown),
                                             nullptr, {}});
    // The reconnection delay first, then the latest round unless the client
    // says it has seen it already.
    c->pending = std::make_shared<std::string>("retry: " + std::to_string(retry_ms_) + "\n\n");
    if (coded != coding::identity) {
        c->z = std::make_unique<deflater>();
        if (!c->z->begin_stream(coded) || !c->code_pending()) return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || clients_.size() >= k_max_clients) return nullptr;
    char* end = nullptr;
    unsigned long long seen = std::strtoull(last_event_id.c_str(), &end, 10);
    if (!last_event_id.empty() && *end == '\0' && seen == round_) c->seen_round = round_;
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, k_block_bytes, read, c.get(), release);
    if (response == nullptr) return nullptr;
    clients_.insert(c.get());
    c.release();
    return response;
}

ssize_t stream_hub::read(void* cls, uint64_t, char* buf, size_t max) {
    auto* c = static_cast<client*>(cls);
    stream_hub* hub = c->hub;
    std::unique_lock<std::mutex> lock(hub->mutex_);
    if (!c->pending && !hub->closing_ && hub->round_ > c->seen_round && hub->event_) {
        if (c->shown) {
            const uint64_t round = hub->round_;
            const document snapshot = hub->snapshot_;
            lock.unlock();
            document event = event_of(round, c->shown(snapshot));
            lock.lock();
            c->pending = std::move(event);
            c->seen_round = round;
        } else {
            c->pending = hub->event_;
            c->seen_round = hub->round_;
        }
        c->offset = 0;
        if (c->z) {
            // Only this connection's thread touches its compressor.
            lock.unlock();
            const bool coded = c->code_pending();
            lock.lock();
            if (!coded) return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }
    if (c->pending) {
        const std::string& out = c->out();
        const size_t n = std::min(max, out.size() - c->offset);
        std::memcpy(buf, out.data() + c->offset, n);
        c->offset += n;
        if (c->offset == out.size()) {
            c->pending = nullptr;
            c->offset = 0;
        }
        return static_cast<ssize_t>(n);
    }
    if (hub->closing_) return MHD_CONTENT_READER_END_OF_STREAM;
    c->suspended = true;
    MHD_suspend_connection(c->connection);
    return 0;
}

void stream_hub::release(void* cls) {
    auto* c = static_cast<client*>(cls);
    {
        std::lock_guard<std::mutex> lock(c->hub->mutex_);
        c->hub->clients_.erase(c);
    }
    delete c;
}

}  // namespace telvar_serve
