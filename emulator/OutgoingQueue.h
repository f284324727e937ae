#pragma once
// The replies of one connection on their way to websocketpp, on the connection's strand: each is
// handed over at once, or, while replies are delayed (Faults::replyDelayMs), when its time has
// come, in order either way. A RESULT may carry the moment it was handed over
// ("send_mono_ns", for the load tool's latency figures).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/steady_timer.hpp>

namespace rasr_emulator {

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
  public:
    using Send = std::function<void(const std::string& text)>;

    // `send` hands a text to the connection; `delayMs` <= 0 sends each reply at once. Every call
    // is made on `strand`, where the delayed replies are handed over too.
    OutgoingQueue(std::shared_ptr<asio::io_context::strand> strand, int delayMs, Send send);

    // `stamp`: add "send_mono_ns" (CLOCK_MONOTONIC, ns) just before the text is handed over.
    void push(std::string text, bool stamp);
    // Bytes waiting here, not yet handed to the connection.
    size_t bytes() const { return mBytes; }
    // Cancels the wait for the next due reply; the next push waits again.
    void cancel();
    // The connection has gone: nothing more is handed over.
    void stop();

  private:
    struct Outgoing {
        std::string text;
        bool stamp = false;
        std::chrono::steady_clock::time_point due;
    };

    void flushDue();
    void hand(Outgoing out);

    const int mDelayMs;
    const Send mSend;
    const std::shared_ptr<asio::io_context::strand> mStrand;
    asio::steady_timer mTimer;
    std::deque<Outgoing> mPending;
    size_t mBytes = 0;
    bool mArmed = false;
    bool mStopped = false;
};

// `text` (a JSON object) with ",\"send_mono_ns\":NS" before its closing brace.
std::string withSendTime(std::string text);

}  // namespace rasr_emulator
