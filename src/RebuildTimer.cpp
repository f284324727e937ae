#include "RebuildTimer.h"

#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

RebuildTimer::RebuildTimer(std::chrono::milliseconds period, std::function<void()> tick)
    : mPeriod(period), mTick(std::move(tick)), mThread([this] { run(); }) {}

void RebuildTimer::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mWake.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

void RebuildTimer::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mWake.wait_for(lock, mPeriod, [this] { return mStopped; })) {
        // Outside the timer's own lock, so that stop never waits for more than this one tick.
        lock.unlock();
        mTick();
        lock.lock();
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
