#pragma once

// Internal to the transport: the messages of one connection that the caller's thread has framed
// and the loop has not yet handed to the connection. A writer that finds the outbox already
// waiting for the loop adds to it without waking anyone; only the first message after a drain
// asks the loop for one (SendQueue.cpp), so that pieces written faster than the loop gets round
// to them cost one hand-off between them.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vessik/speech/WebSocketClient.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class Outbox {
  public:
    using Connection = WebSocketClient::client::connection_ptr;

    /// True when the caller must ask the loop for a drain: none is pending.
    bool push(WebSocketClient::message_ptr msg);
    /// On the connection's strand: hands over, in order, everything pushed so far. Returns the
    /// payload bytes handed over (sent or refused by a connection that is no longer open).
    int64_t drainInto(const Connection& con, const std::string& key);

  private:
    std::mutex mMutex;
    std::vector<WebSocketClient::message_ptr> mWaiting;
    // The drain's own vector, swapped with mWaiting so that neither side allocates once both
    // have grown to the usual batch (strand only).
    std::vector<WebSocketClient::message_ptr> mDraining;
    bool mDrainAsked = false;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
