#pragma once

// Internal: settles websocketpp's lazily written statics before any of its threads can run.

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Runs, once per binary, every websocketpp function that assigns a function-local static on its
/// first call, so that afterwards its threads only read them. Call it before an endpoint (client
/// or server) exists: the WebSocketClient constructor and the emulator's server setup do.
void primeWebsocketppStatics();

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
