#pragma once

// Internal: the TLS context of one streaming connection. The certificate chain is verified
// against the platform's default authorities or a given bundle, and the certificate's name
// against the host the connection was asked for.

#include <string>

#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// A verifying context: peer verification on, SSL 2 and 3 refused, the trusted roots of `caFile`
/// (empty: the platform's defaults), and, unless `host` is empty, the name check against `host`
/// (an IP address is checked as one). Null when verification cannot be set up: a connection is
/// then not made at all rather than made unverified.
context_ptr makeTlsContext(const std::string& caFile, const std::string& host);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
