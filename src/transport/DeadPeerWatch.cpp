/*
 * Runs the check for a quiet peer as a chain of single timer waits: start sets both time stamps
 * and arms the timer, and each tick acts on the verdict and arms the next. The chain ends with
 * stop, a dead verdict or the object's destruction.
 */
#include "transport/DeadPeerWatch.h"

#include <asio/bind_executor.hpp>

#include <algorithm>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

// With an interval of 10 s and a timeout of 5 s, a last frame at 0 leads to a ping at 10 and to
// Dead at 15.
DeadPeerWatch::Verdict DeadPeerWatch::verdict(Clock::time_point now, Clock::time_point lastFrame,
                                              Clock::time_point lastPing,
                                              std::chrono::milliseconds interval,
                                              std::chrono::milliseconds timeout) {
    // Tested first, since a ping can be due at the same moment.
    if (now - lastFrame >= interval + timeout) return Verdict::Dead;
    // Counting from the later of the two sends one ping per interval, not one at every look.
    if (now - std::max(lastFrame, lastPing) >= interval) return Verdict::Ping;
    return Verdict::Wait;
}

DeadPeerWatch::DeadPeerWatch(asio::io_context& io, std::chrono::milliseconds interval,
                             std::chrono::milliseconds timeout, std::function<void()> ping,
                             std::function<void()> dead,
                             std::shared_ptr<asio::io_context::strand> strand)
    : mTimer(io),
      mStrand(std::move(strand)),
      mInterval(std::max(interval, std::chrono::milliseconds(1))),
      mTimeout(std::max(timeout, std::chrono::milliseconds(1))),
      mPing(std::move(ping)),
      mDead(std::move(dead)) {}

void DeadPeerWatch::start() {
    mLastFrame = mLastPing = Clock::now();
    arm();
}

// Final: start does not clear mStopped.
void DeadPeerWatch::stop() {
    mStopped = true;
    mTimer.cancel();
}

// Looks a few times per interval and timeout, so that the verdict is late by a fraction of them.
void DeadPeerWatch::arm() {
    // For 10 s and 5 s this looks every 1.25 s; the 5 ms floor keeps tiny settings from spinning.
    const auto step = std::max(std::chrono::milliseconds(5), std::min(mInterval, mTimeout) / 4);
    mTimer.expires_after(step);
    // A pending wait must not keep the watch alive. shared_from_this needs the object to be owned
    // by a shared_ptr already.
    std::weak_ptr<DeadPeerWatch> weak = shared_from_this();
    auto check = [weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) self->tick();
    };
    if (mStrand) {
        mTimer.async_wait(asio::bind_executor(*mStrand, check));
    } else {
        mTimer.async_wait(check);
    }
}

void DeadPeerWatch::tick() {
    // Cancelling cannot recall a handler that is already queued, so a tick may still arrive after
    // stop.
    if (mStopped) return;
    const Clock::time_point now = Clock::now();
    switch (verdict(now, mLastFrame, mLastPing, mInterval, mTimeout)) {
        case Verdict::Dead:
            mStopped = true;
            mDead();
            return;
        case Verdict::Ping:
            mLastPing = now;
            mPing();
            break;
        case Verdict::Wait:
            break;
    }
    arm();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
