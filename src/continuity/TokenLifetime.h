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

/// Seconds since the epoch (UTC) of an RFC 3339 / ISO 8601 time "YYYY-MM-DDTHH:MM:SS", with an
/// optional fraction (ignored) and a zone of "Z" or an offset from UTC ("+05:30", "-0800",
/// "+01"); empty for anything else (no zone, an impossible date, trailing bytes).
VESSIK_SPEECH_API std::optional<int64_t> isoSeconds(const std::string& text);

/// The longest lifetime taken from a reply: a token the service says lives for centuries is
/// fetched again after a day, and a lifetime always fits the clocks' durations.
constexpr int64_t kMaxTokenLifetimeSeconds = 2 * 86400;

/// What an identity reply says about its token's life: nothing (no expires_at, or no JSON
/// object), an expires_at that is there but cannot be read, already over (expires at or before
/// it was issued, or before `nowSeconds` without a readable issue time), or `seconds` long (at
/// most kMaxTokenLifetimeSeconds).
struct TokenLife {
    enum Kind { Unknown, Unreadable, Expired, Valid };
    Kind kind = Unknown;
    int64_t seconds = 0;
};
VESSIK_SPEECH_API TokenLife tokenLife(const std::string& body, int64_t nowSeconds);

/// The token's lifetime in seconds: "token"."expires_at" minus "token"."issued_at", or minus
/// `nowSeconds` (the local clock) when the reply has no issue time. Empty when the body says
/// nothing usable (not JSON, no expiry, or an expiry not after the issue time). Clamped as
/// tokenLife.
VESSIK_SPEECH_API std::optional<int64_t> tokenLifetimeSeconds(const std::string& body,
                                                              int64_t nowSeconds);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
