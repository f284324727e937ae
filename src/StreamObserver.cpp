#include "StreamObserver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const StreamObserver> observer;
    // Read without the lock on every happening, so that a process without an observer pays
    // nothing more.
    std::atomic<bool> any{false};
};

Installed& installed() {
    // Never destroyed: worker threads may report until the very end of the process.
    static Installed* state = new Installed;
    return *state;
}

void report(const StreamHappening& happening) {
    std::shared_ptr<const StreamObserver> observer;
    {
        std::lock_guard<std::mutex> lock(installed().mutex);
        observer = installed().observer;
    }
    if (!observer) return;
    try {
        (*observer)(happening);
    } catch (...) {
        // An observer's fault is never the stream's.
    }
}

bool observed() {
    return installed().any.load(std::memory_order_acquire);
}

StreamHappening happening(StreamHappening::Kind kind, const std::string& key) {
    StreamHappening h;
    h.kind = kind;
    h.key = key;
    h.at = std::chrono::steady_clock::now();
    return h;
}

}  // namespace

void setStreamObserver(StreamObserver observer) {
    Installed& state = installed();
    std::shared_ptr<const StreamObserver> next;
    if (observer) next = std::make_shared<const StreamObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(state.mutex);
    state.any.store(next != nullptr, std::memory_order_release);
    state.observer = std::move(next);
}

void reportAudioSent(const std::string& key, size_t bytes) {
    if (!observed()) return;
    StreamHappening h = happening(StreamHappening::AudioSent, key);
    h.bytes = bytes;
    report(h);
}

void reportReplyReceived(const std::string& key, const std::string& payload) {
    if (!observed()) return;
    StreamHappening h = happening(StreamHappening::ReplyReceived, key);
    h.payload = payload;
    report(h);
}

void reportReplyHandled(const std::string& key, const StreamReply& reply) {
    if (!observed()) return;
    StreamHappening h = happening(StreamHappening::ReplyHandled, key);
    h.reply = &reply;
    report(h);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
