#pragma once

// Internal: what websocketpp's interface does not offer about a connection's CONNECT leg. It
// reads the proxy's answer into a buffer of its own until the blank line, with no limit; the
// CONNECT leg is plaintext, so whoever is on the path to the proxy could otherwise fill memory
// with a header that never ends.

#include <cstddef>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Far more than any proxy's answer to CONNECT (a status line and a few headers).
constexpr size_t kProxyReplyLimit = 8192;

/// Caps `con`'s buffer for the proxy's answer at `bytes`: a longer answer fails the connection
/// (websocketpp's read of it ends with "Element not found"). Call after the proxy is set and
/// before the connection is connected; does nothing without a proxy.
void limitProxyReply(const WebSocketClient::client::connection_ptr& con, size_t bytes);

/// True while `con` waits for its proxy to open the tunnel (websocketpp lets the leg's state go
/// once the tunnel is open). On the connection's loop only.
bool inProxyLeg(const WebSocketClient::client::connection_ptr& con);

/// True when `con` has a proxy whose tunnel has not opened (websocketpp keeps the leg's state
/// until then), also once the connection has failed. On the connection's loop only.
bool tunnelPending(const WebSocketClient::client::connection_ptr& con);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
