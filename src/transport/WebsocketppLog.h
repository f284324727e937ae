#pragma once

// Internal: websocketpp's error log, which writes to a std::ostream, turned into run.log lines.
// The library writes nothing to the application's standard streams.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <asio/io_context_strand.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The stream to hand an endpoint's error log: each line written to it becomes one run.log line,
/// at info level for websocketpp's "[info]" channel and at warn level otherwise. Shared by every
/// endpoint of the process and safe to write from several threads; it is never destroyed, since
/// endpoints may log until the very end of the process.
std::ostream* errorLogStream();

/// Starts keeping what websocketpp's error log says about the proxy of the connection whose
/// handlers run on `strand` (the only place that says it); the id is for the calls below. Every
/// line of the log is masked with `secrets` (the proxy's credentials in each form the request
/// carried them) while the connection is watched, before it is cut or noted.
uint64_t watchProxyNotes(std::shared_ptr<asio::io_context::strand> strand,
                         std::vector<std::string> secrets);
void unwatchProxyNotes(uint64_t id);

/// What the proxy answered when it refused to open the tunnel ("407 (Proxy Authentication
/// Required)"); empty when none. Reading clears it.
std::string takeProxyRefusal(uint64_t id);

/// How the CONNECT exchange broke off, in websocketpp's words ("handle_proxy_read error: End of
/// file"); empty when it did not. Reading clears it.
std::string takeProxyFault(uint64_t id);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
