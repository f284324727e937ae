#pragma once

// Internal: the facts a failed connection leaves behind, gathered for classifyFailure.

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <vessik/speech/RAsrFailure.h>

#include <vessik/speech/WebSocketClient.h>
#include "protocol/FailureReason.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Why `con` failed, given what only the caller knows (the proxy's status and how its exchange
/// broke off, what was thrown); the rest is read from `con`. Call on the connection's loop, in
/// the fail handler.
RAsrFailure failureOf(const WebSocketClient::client::connection_ptr& con,
                      FailureFacts known = FailureFacts());

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
