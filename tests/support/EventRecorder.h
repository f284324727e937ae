#pragma once
// Collects the events a client or transport delivers, so that a test waits on them instead of
// sleeping. Every event is deleted as soon as it is recorded, so the leak checker sees none of
// the test's.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <vessik/speech/RAsrEvent.h>

namespace rasr_test {

struct Event {
    int code;
    std::string text;
    int type;
    // A result: its last final segment's end on the stream's clock, when the event placed it.
    std::optional<int64_t> streamEndMs = std::nullopt;
};

// The end of `e`'s last final segment on the stream's clock.
inline std::optional<int64_t> streamEndOf(const com::vessik::speech::RAsrEvent& e) {
    std::optional<int64_t> out;
    for (const com::vessik::speech::RAsrSegment& s : e.getSegments()) {
        if (s.isFinal && s.endMs && e.getStreamOffsetMs()) out = *e.getStreamOffsetMs() + *s.endMs;
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.code << ", \"" << e.text << "\", " << e.type << "}";
}

inline bool operator==(const Event& a, const Event& b) {
    return a.code == b.code && a.text == b.text && a.type == b.type;
}

class EventRecorder {
  public:
    com::vessik::speech::CallBackFunction callback() {
        return [this](com::vessik::speech::RAsrEvent* e) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mEvents.push_back({e->getCode(), e->getMessage(), e->getType(), streamEndOf(*e)});
                if (auto failure = e->getFailure()) mFailures.push_back(*failure);
            }
            delete e;
            mCv.notify_all();
        };
    }
    // Waits until at least `n` events satisfy `pred`.
    bool waitCount(const std::function<bool(const Event&)>& pred, size_t n = 1,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return countLocked(pred) >= n; });
    }
    // Waits until at least `n` events are of `type` (and, when given, carry `text`).
    bool waitFor(int type, const std::string& text = std::string(), size_t n = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return waitCount(matching(type, text), n, bound);
    }
    size_t count(int type, const std::string& text = std::string()) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(matching(type, text));
    }
    // The reasons the fail events carried, in order.
    std::vector<com::vessik::speech::RAsrFailure> failures() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFailures;
    }
    std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
        mFailures.clear();
    }

  private:
    static std::function<bool(const Event&)> matching(int type, const std::string& text) {
        return [type, text](const Event& e) {
            return e.type == type && (text.empty() || e.text == text);
        };
    }
    size_t countLocked(const std::function<bool(const Event&)>& pred) const {
        return static_cast<size_t>(std::count_if(mEvents.begin(), mEvents.end(), pred));
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Event> mEvents;
    std::vector<com::vessik::speech::RAsrFailure> mFailures;
};

}  // namespace rasr_test
