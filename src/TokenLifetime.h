#pragma once

// Internal: how long an identity token is valid, read from the identity reply's body. A pure
// function of the bytes, for TokenSource, the tests and the fuzzers. Not installed; exported only
// for the tests.

#include <cstdint>
#include <optional>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Seconds since the epoch (UTC) of an ISO 8601 time "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; empty
/// for anything else.
VESSIK_SPEECH_API std::optional<int64_t> isoSeconds(const std::string& text);

/// The token's lifetime in seconds: "token"."expires_at" minus "token"."issued_at", or minus
/// `nowSeconds` (the local clock) when the reply has no issue time. Empty when the body says
/// nothing usable (not JSON, no expiry, or an expiry not after the issue time).
VESSIK_SPEECH_API std::optional<int64_t> tokenLifetimeSeconds(const std::string& body,
                                                              int64_t nowSeconds);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
