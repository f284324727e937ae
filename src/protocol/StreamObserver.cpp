#include "protocol/StreamObserver.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

struct Slot {
    explicit Slot(StreamObserver f) : fn(std::move(f)) {}
    const StreamObserver fn;
    int running = 0;  // calls of fn under way; guarded by Installed::mutex
};

struct Installed {
    std::mutex mutex;
    std::condition_variable idle;
    std::shared_ptr<Slot> slot;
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
    Installed& state = installed();
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        slot = state.slot;
        if (!slot) return;
        ++slot->running;
    }
    try {
        slot->fn(happening);
    } catch (...) {
        // An observer's fault is never the stream's.
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        --slot->running;
    }
    state.idle.notify_all();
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
    std::shared_ptr<Slot> next;
    if (observer) next = std::make_shared<Slot>(std::move(observer));
    std::unique_lock<std::mutex> lock(state.mutex);
    std::shared_ptr<Slot> previous = std::exchange(state.slot, next);
    state.any.store(next != nullptr, std::memory_order_release);
    // The previous observer may belong to an object about to be destroyed: its calls end first.
    if (previous) state.idle.wait(lock, [&] { return previous->running == 0; });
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
