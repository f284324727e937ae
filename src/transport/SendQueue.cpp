// WebSocketClient: sending. The caller's bytes are framed into a message on the caller's thread
// and handed to the connection on the loop; the send queue bounds what may wait
// (WebSocketClientImpl.h).
// Its lines carry the unit they have always carried.
#define RASR_LOG_UNIT "WebSocketClient"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "log/Log.h"
#include "transport/LoopPool.h"
#include "transport/MaskedFrame.h"
#include "transport/SendQueue.h"
#include "transport/WebSocketClientImpl.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

// 4 MiB: over two minutes of 16 kHz 16-bit audio, far more than a healthy connection ever holds
// back, and small enough that a stalled one costs the application little memory.
constexpr size_t kDefaultMaxQueued = size_t{4} << 20;

}  // namespace

bool WebSocketClient::write(const void* payload, size_t len) {
    return mImpl->write(payload, len);
}

void WebSocketClient::writeText(const std::string& msg) {
    mImpl->writeText(msg);
}

bool WebSocketClient::Impl::write(const void* payload, size_t len) {
    if (!isOk()) {
        RASR_ERROR("WebSocketClient is not conn ,do not send text {}", mKey);
        return false;
    }
    if (!mQueue.admit(len)) return false;
    mTotalWrite.fetch_add(static_cast<int64_t>(len));
    // Throws websocketpp's exception when the connection is gone.
    Connection con = mEndpoint->get_con_from_hdl(currentConnection());
    queueSend(std::move(con), payload, len, websocketpp::frame::opcode::binary);
    return true;
}

void WebSocketClient::Impl::writeText(const std::string& msg) {
    if (refusedAsInherited("asked to send text")) return;
    try {
        queueSend(mEndpoint->get_con_from_hdl(currentConnection()), msg.data(), msg.size(),
                  websocketpp::frame::opcode::text);
    } catch (...) {
        RASR_ERROR("WebSocketClient {} is not connected ,send text failed", mKey);
    }
}

void WebSocketClient::Impl::queueSend(Connection con, const void* data, size_t len,
                                      websocketpp::frame::opcode::value opcode) {
    mAskedAnything = true;
    mQueue.send(std::move(con), data, len, opcode, mPool.get());
}

// ---------------------------------------------------------------------------------------------
// The send queue

internal::SendQueue::SendQueue(const std::string& key, WebSocketClient::client& endpoint,
                               std::shared_ptr<QueueCounts> counts,
                               std::function<connection_hdl()> current)
    : maxQueued(kDefaultMaxQueued),
      mKey(key),
      mEndpoint(endpoint),
      mShared(std::move(counts)),
      mCurrent(std::move(current)) {}

// Waiting for room would block the application's capture; holding everything would let a
// stalled connection take all memory. Audio over the bound is dropped instead.
// The send posted by the last write samples the connection's queue once it has run, so the last
// sample is fresh enough; a new look is asked for only when it says there is no room, so that a
// queue that drained while nothing was sent is noticed by the next write.
bool internal::SendQueue::admit(size_t len) {
    const size_t queued = lastQueuedBytes();
    if (queued > 0 && (len > maxQueued || queued > maxQueued - len)) {
        requestSample();
        noteDropped(queued, len);
        return false;
    }
    endDropEpisode();
    return true;
}

void internal::SendQueue::noteDropped(size_t queued, size_t len) {
    if (mDroppedPieces == 0) {
        RASR_WARN(
            "WebSocketClient {} send queue full ({} bytes queued, limit {}): audio is dropped "
            "until it drains",
            mKey, queued, maxQueued);
    }
    ++mDroppedPieces;
    mDroppedBytes += len;
}

void internal::SendQueue::endDropEpisode() {
    if (mDroppedPieces == 0) return;
    RASR_WARN("WebSocketClient {} dropped {} audio pieces ({} bytes) while the send queue was full",
              mKey, mDroppedPieces, mDroppedBytes);
    mDroppedPieces = 0;
    mDroppedBytes = 0;
}

size_t internal::SendQueue::queuedBytes() {
    if (mShared->ended) return 0;
    requestSample();
    return lastQueuedBytes();
}

size_t internal::SendQueue::lastQueuedBytes() const {
    if (mShared->ended) return 0;
    const int64_t n = mShared->pendingBytes.load() + mShared->connectionBytes.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The connection's own queue can only be read on the loop, and it shrinks there without telling
// anyone: a reader asks the loop for a fresh look, at most one request at a time.
void internal::SendQueue::requestSample() {
    if (mShared->samplePosted.exchange(true)) return;
    websocketpp::lib::error_code ec;
    Connection con = mEndpoint.get_con_from_hdl(mCurrent(), ec);
    if (ec || !con) {
        mShared->samplePosted = false;
        return;
    }
    std::shared_ptr<QueueCounts> shared = mShared;
    auto strand = con->get_strand();
    asio::post(*strand, [con = std::move(con), shared]() {
        shared->samplePosted = false;
        const bool open = con->get_state() == websocketpp::session::state::open;
        shared->connectionBytes = open ? static_cast<int64_t>(con->get_buffered_amount()) : 0;
        shared->lookForEnd(con);
    });
}

// websocketpp's connection is not safe to drive from two threads (its state is written by the
// loop without the lock that send and close take), so everything the caller's thread asks of
// the connection runs on the loop, in the order asked. The bytes are copied before this returns,
// once: a binary piece straight into its masked frame (the connection's own kind of message,
// marked prepared, so that websocketpp writes it as it is instead of copying it again to mask it
// on the loop). Text (the commands) is left to websocketpp, which also checks it is UTF-8.
void internal::SendQueue::send(Connection con, const void* data, size_t len,
                               websocketpp::frame::opcode::value opcode, LoopPool* pool) {
    WebSocketClient::message_ptr msg = con->get_message(opcode, len);
    uint8_t key[4];
    if (opcode == websocketpp::frame::opcode::binary && newMaskingKey(key)) {
        msg->set_header(maskedFrameHeader(opcode, len, key));
        maskInto(msg->get_raw_payload(), data, len, key);
        msg->set_prepared(true);
    } else {
        msg->get_raw_payload().assign(static_cast<const char*>(data), len);
    }
    mShared->pendingBytes.fetch_add(static_cast<int64_t>(len));
    if (!mShared->outbox.push(std::move(msg))) return;
    std::shared_ptr<QueueCounts> shared = mShared;
    auto strand = con->get_strand();
    auto drain = [con = std::move(con), shared]() { shared->drain(con); };
    if (pool == nullptr) {
        asio::post(*strand, std::move(drain));
        return;
    }
    // On a runtime the drain waits for the pool's next tick (at most LoopPool::kFlushTick),
    // which wakes one thread for the pieces of every stream written meanwhile.
    asio::io_context& io = strand->context();
    pool->soon(io, [strand = std::move(strand), drain = std::move(drain)]() mutable {
        asio::post(*strand, std::move(drain));
    });
}

void internal::QueueCounts::drain(const WebSocketClient::client::connection_ptr& con) {
    const int64_t handed = outbox.drainInto(con, key);
    if (con->get_state() == websocketpp::session::state::open) {
        connectionBytes = static_cast<int64_t>(con->get_buffered_amount());
    }
    pendingBytes.fetch_sub(handed);
    lookForEnd(con);
}

// websocketpp's "closed" comes as soon as it has ended the connection, its close handler only
// once TLS is shut down; the writes and the queue's samples are where the loop looks between.
void internal::QueueCounts::lookForEnd(const WebSocketClient::client::connection_ptr& con) {
    if (mEndSeen || con->get_state() != websocketpp::session::state::closed) return;
    mEndSeen = true;
    if (endedUnderfoot) endedUnderfoot();
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
