/*
 * Passes log lines from the threads that write them to the one that asks for them, through a
 * bounded first-in, first-out queue under one mutex. push does not wait for room, while pop can
 * wait for a line.
 */
#include "c/CLogQueue.h"

#include <chrono>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

CLogQueue& CLogQueue::instance() {
    static CLogQueue* queue = new CLogQueue();
    return *queue;
}

void CLogQueue::push(int level, const char* text, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A full queue keeps its 4096 older lines and drops the new one, which is only counted.
        if (mLines.size() >= kMaxLines) {
            ++mDropped;
            return;
        }
        mLines.push_back(Line{level, std::string(text, length)});
    }
    mReady.notify_one();
}

bool CLogQueue::pop(int timeoutMs, int* level, std::string* text) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto some = [this] { return !mLines.empty(); };
    if (timeoutMs < 0) {
        // The predicate is tested under the lock, so a line pushed earlier is found without
        // waiting.
        mReady.wait(lock, some);
    } else if (!mReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), some)) {
        return false;
    }
    *level = mLines.front().level;
    *text = std::move(mLines.front().text);
    mLines.pop_front();
    return true;
}

size_t CLogQueue::dropped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
