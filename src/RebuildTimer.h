#pragma once

// Internal: a small thread of one stream's own that calls `tick` every `period` until stopped,
// so that a broken connection is rebuilt when its back-off is due even while the application
// writes nothing. The tick runs on this thread only, never two at once; stop (and the
// destructor) waits for a tick under way, and must not be called from the tick itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class RebuildTimer {
  public:
    RebuildTimer(std::chrono::milliseconds period, std::function<void()> tick);
    ~RebuildTimer() { stop(); }
    RebuildTimer(const RebuildTimer&) = delete;
    RebuildTimer& operator=(const RebuildTimer&) = delete;

    void stop();

  private:
    void run();

    const std::chrono::milliseconds mPeriod;
    const std::function<void()> mTick;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopped = false;
    std::thread mThread;  // last: started once everything it reads exists
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
