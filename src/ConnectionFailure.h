#pragma once

// Internal: the facts a failed connection leaves behind, gathered for classifyFailure.

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <vessik/speech/RAsrFailure.h>
#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Why `con` failed; `proxyStatus`: the status with which a proxy refused the tunnel, 0 for none.
/// Call on the connection's loop, in the fail handler.
RAsrFailure failureOf(const WebSocketClient::client::connection_ptr& con, int proxyStatus = 0);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
