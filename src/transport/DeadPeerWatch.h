#pragma once

// Internal: notices a connection whose peer has gone quiet without closing (a silent server, a
// path that drops every packet): after `interval` without a frame from the server it sends a
// ping, and when `interval + timeout` pass without any frame (pong, reply or ping) it declares
// the peer dead. Everything runs on the connection's event loop, the thread that also reports
// the frames, so it takes no lock. The decision is a pure function (DeadPeerWatch::verdict) that
// the tests call directly.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/steady_timer.hpp>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class VESSIK_SPEECH_API DeadPeerWatch : public std::enable_shared_from_this<DeadPeerWatch> {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Wait, Ping, Dead };

    /// What is due at `now`, given when the last frame came and the last ping went.
    static Verdict verdict(Clock::time_point now, Clock::time_point lastFrame,
                           Clock::time_point lastPing, std::chrono::milliseconds interval,
                           std::chrono::milliseconds timeout);

    /// `ping` sends one ping; `dead` is called once, when the peer is declared dead. Both, and
    /// the watch's own checks, run on `strand` (the connection's) when one is given: on a loop
    /// that several threads run, that is what keeps them in line with the connection's handlers.
    DeadPeerWatch(asio::io_context& io, std::chrono::milliseconds interval,
                  std::chrono::milliseconds timeout, std::function<void()> ping,
                  std::function<void()> dead,
                  std::shared_ptr<asio::io_context::strand> strand = nullptr);

    /// From the open handler on: watches until stop or the verdict.
    void start();
    /// A frame came from the server.
    void sawFrame() { mLastFrame = Clock::now(); }
    void stop();

  private:
    void arm();
    void tick();

    asio::steady_timer mTimer;
    const std::shared_ptr<asio::io_context::strand> mStrand;
    const std::chrono::milliseconds mInterval;
    const std::chrono::milliseconds mTimeout;
    const std::function<void()> mPing;
    const std::function<void()> mDead;
    Clock::time_point mLastFrame{};
    Clock::time_point mLastPing{};
    bool mStopped = false;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
