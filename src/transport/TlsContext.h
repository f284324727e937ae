#pragma once

// Internal: a TLS context for streaming connections. The certificate chain is verified against
// the platform's default authorities or a given bundle; the certificate's name is checked on
// each connection's own TLS state (TlsPeer), so that one context serves every host.

#include <string>

#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// A verifying context: peer verification on, SSL 2 and 3 refused, the trusted roots of `caFile`
/// (empty: the platform's defaults). Null when verification cannot be set up: a connection is
/// then not made at all rather than made unverified.
context_ptr makeTlsContext(const std::string& caFile);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
