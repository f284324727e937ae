#pragma once

// Internal: websocketpp's error log, which writes to a std::ostream, turned into run.log lines.
// The library writes nothing to the application's standard streams.

#include <ostream>
#include <string>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The stream to hand an endpoint's error log: each line written to it becomes one run.log line,
/// at info level for websocketpp's "[info]" channel and at warn level otherwise. Shared by every
/// endpoint of the process and safe to write from several threads; it is never destroyed, since
/// endpoints may log until the very end of the process.
std::ostream* errorLogStream();

/// What a proxy last answered when it refused to open a tunnel on the calling thread ("407
/// (Proxy Authentication Required)"), taken from websocketpp's error log, which is the only
/// place that says it; empty when none. Reading clears it. A connection's handlers run on the
/// thread that wrote its log, so its fail handler finds its own proxy's answer here.
std::string takeProxyRefusal();

/// How the CONNECT exchange last broke off on the calling thread, in websocketpp's words
/// ("handle_proxy_read error: End of file"); empty when it did not. Reading clears it.
std::string takeProxyFault();

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
