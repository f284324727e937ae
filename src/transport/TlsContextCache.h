#pragma once

// Internal: one verifying TLS context per CA bundle for the whole process. Loading and parsing a
// bundle (the platform's holds well over a hundred roots) costs far more time and memory than a
// connection's own TLS state, so every connection that trusts the same roots shares one context.
// Nothing host-specific lives in it: each connection sets its own name check (TlsPeer).

#include <string>

#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The shared context for `caFile` (empty: the platform's defaults). A context that could not
/// be set up is not kept, so the next connection tries again and reports the failure again; null
/// then, and no connection is made.
context_ptr sharedTlsContext(const std::string& caFile);

/// What identifies the trust setting of `caFile`: its path, size and modification time, so that
/// a bundle replaced on disk counts as a new setting (for the contexts and for the sessions that
/// were verified under the old one).
std::string trustKey(const std::string& caFile);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
