#pragma once

// Internal to the transport: the send queue of one connection. The caller's thread frames each
// message into the connection's outbox, which the loop drains into the connection; what may wait
// is bounded, and a piece that finds no room is dropped and counted, the episode reported when it
// begins and when it ends (SendQueue.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vessik/speech/WebSocketClient.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "transport/Outbox.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

// What the loop and the caller's thread share of the queue; held by the loop's handlers, so it
// outlives the transport (part of WebSocketClient's state shared with its worker).
struct QueueCounts {
    std::string key;  // the transport's, for the lines the loop writes on its own
    // The send queue, in bytes: what the caller handed over that the loop has not yet passed
    // to the connection, and what the connection still held when the loop last looked.
    std::atomic<int64_t> pendingBytes{0};
    std::atomic<int64_t> connectionBytes{0};
    // A fresh look at the connection's queue is already posted to the loop.
    std::atomic<bool> samplePosted{false};
    // The connection is over: whatever was still queued is gone with it.
    std::atomic<bool> ended{false};
    // What the caller framed that the loop has not yet handed to the connection (counted in
    // pendingBytes).
    Outbox outbox;
    // On the connection's strand: the outbox into the connection, and the counts after it.
    void drain(const WebSocketClient::client::connection_ptr& con);
    // Told, once, on the strand, that websocketpp has ended the connection while its close
    // handler is still to come (WebSocketClient::Impl::endedUnderfoot). Set before the
    // connection is launched.
    std::function<void()> endedUnderfoot;
    void lookForEnd(const WebSocketClient::client::connection_ptr& con);

  private:
    bool mEndSeen = false;  // strand only
};

class LoopPool;

// The send queue, seen from the caller's thread: its bound, what it holds (the counts, which the
// loop updates), and the drop episode under way.
class SendQueue {
  public:
    using Connection = WebSocketClient::client::connection_ptr;

    SendQueue(const std::string& key, WebSocketClient::client& endpoint,
              std::shared_ptr<QueueCounts> counts, std::function<connection_hdl()> current);
    // Room for `len` more bytes; otherwise the piece is counted as dropped.
    bool admit(size_t len);
    /// `pool` null: the connection's loop is its own.
    void send(Connection con, const void* data, size_t len,
              websocketpp::frame::opcode::value opcode, LoopPool* pool);
    size_t queuedBytes();
    size_t lastQueuedBytes() const;
    void requestSample();
    void endDropEpisode();
    size_t maxQueued;

  private:
    void noteDropped(size_t queued, size_t len);

    const std::string& mKey;
    WebSocketClient::client& mEndpoint;  // the transport's, which outlives this queue
    std::shared_ptr<QueueCounts> mShared;
    std::function<connection_hdl()> mCurrent;
    // The drop episode under way (caller's thread only): pieces and bytes dropped so far.
    size_t mDroppedPieces = 0;
    size_t mDroppedBytes = 0;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
