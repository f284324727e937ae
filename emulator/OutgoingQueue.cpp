/*
 * Passes one connection's replies to its send callback in order, at once or after a fixed delay.
 * push() either hands a text straight on or appends it to mPending, and flushDue() empties the due
 * part and arms one timer for the new front. The flags and the queue have no lock and rely on the
 * strand.
 */
#include "OutgoingQueue.h"

#include <ctime>

#include <asio/bind_executor.hpp>

namespace rasr_emulator {

std::string withSendTime(std::string text) {
    // Text without a closing brace goes out unchanged; {"a":1} sent at 5 ns becomes
    // {"a":1,"send_mono_ns":5}.
    if (text.empty() || text.back() != '}') return text;
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    text.insert(text.size() - 1, ",\"send_mono_ns\":" + std::to_string(ns));
    return text;
}

OutgoingQueue::OutgoingQueue(std::shared_ptr<asio::io_context::strand> strand, int delayMs,
                             Send send)
    : mDelayMs(delayMs),
      mSend(std::move(send)),
      mStrand(std::move(strand)),
      mTimer(mStrand->context()) {}

void OutgoingQueue::push(std::string text, bool stamp) {
    if (mDelayMs <= 0 && mPending.empty()) {
        hand({std::move(text), stamp, {}});
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(mDelayMs);
    mBytes += text.size();
    mPending.push_back({std::move(text), stamp, due});
    // The delay is the same for each reply, so an armed timer already waits for the earliest one.
    if (!mArmed) flushDue();
}

void OutgoingQueue::cancel() {
    mTimer.cancel();
}

void OutgoingQueue::stop() {
    mStopped = true;
    mTimer.cancel();
}

void OutgoingQueue::flushDue() {
    mArmed = false;
    while (!mPending.empty() && mPending.front().due <= std::chrono::steady_clock::now()) {
        Outgoing out = std::move(mPending.front());
        mPending.pop_front();
        mBytes -= out.text.size();
        hand(std::move(out));
    }
    if (mPending.empty() || mStopped) return;
    mArmed = true;
    mTimer.expires_at(mPending.front().due);
    // The weak pointer keeps a pending wait from prolonging the queue's life.
    std::weak_ptr<OutgoingQueue> weak = shared_from_this();
    mTimer.async_wait(asio::bind_executor(*mStrand, [weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        if (ec) {
            self->mArmed = false;
            return;
        }
        self->flushDue();
    }));
}

void OutgoingQueue::hand(Outgoing out) {
    if (mStopped) return;
    if (out.stamp) out.text = withSendTime(std::move(out.text));
    mSend(out.text);
}

}  // namespace rasr_emulator
