#pragma once
// What the library's streams do, as its stream observer reports it (src/protocol/StreamObserver.h),
// counted per client key: a test waits for audio to have gone out or for the replies to have been
// handled, not for log lines. One watch at a time per process (the observer is process-wide).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vessik/speech/RAsrClient.h>

#include "protocol/StreamObserver.h"

namespace rasr_test {

class StreamWatch {
  public:
    using Happening = com::vessik::speech::internal::StreamHappening;
    using Reply = com::vessik::speech::internal::StreamReply;

    StreamWatch() {
        com::vessik::speech::internal::setStreamObserver([this](const Happening& h) { note(h); });
    }
    ~StreamWatch() { com::vessik::speech::internal::setStreamObserver({}); }
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // Pieces of audio that writeAudio handed to the connection.
    size_t piecesSent(const std::string& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKeys[key].sent;
    }

    // Handled replies of `kind` (and, when given, with that EVENT name).
    size_t handled(const std::string& key, Reply::Kind kind, const std::string& eventName = "") {
        std::lock_guard<std::mutex> lock(mMutex);
        return handledLocked(key, kind, eventName);
    }

    // Waits until every reply that arrived for `key` has been handled, so that a status a reply
    // sets after its event was delivered is in place.
    bool settled(const std::string& key,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] {
            const PerKey& k = mKeys[key];
            return k.handled.size() == k.received;
        });
    }

    // Waits until at least `n` replies of `kind` (with that EVENT name, when given) were handled.
    bool waitHandled(const std::string& key, Reply::Kind kind, const std::string& eventName = "",
                     size_t n = 1, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return handledLocked(key, kind, eventName) >= n; });
    }

    // Writes `piece` until one write was actually sent; the writes before it met a connection
    // that was still opening (or being repaired) and were dropped.
    bool writeUntilSent(com::vessik::speech::RAsrClient& c, const std::string& key,
                        const std::string& piece,
                        std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const size_t before = piecesSent(key);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            c.writeAudio(piece);
            if (piecesSent(key) > before) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    struct PerKey {
        size_t sent = 0;
        size_t received = 0;
        std::vector<std::pair<Reply::Kind, std::string>> handled;  // kind, EVENT name
    };

    void note(const Happening& h) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            PerKey& k = mKeys[std::string(h.key)];
            if (h.kind == Happening::AudioSent) {
                ++k.sent;
            } else if (h.kind == Happening::ReplyReceived) {
                ++k.received;
            } else if (h.reply != nullptr) {
                k.handled.emplace_back(h.reply->kind, h.reply->eventName);
            }
        }
        mCv.notify_all();
    }

    size_t handledLocked(const std::string& key, Reply::Kind kind, const std::string& eventName) {
        size_t n = 0;
        for (const auto& r : mKeys[key].handled) {
            n += r.first == kind && (eventName.empty() || r.second == eventName);
        }
        return n;
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::map<std::string, PerKey> mKeys;
};

}  // namespace rasr_test
