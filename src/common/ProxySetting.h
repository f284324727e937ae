#pragma once

// Internal: the proxy both transports go through, as the application wrote it:
// "http://[user:password@]host[:port]", or empty for a direct connection. Parsing is a pure
// function of the text; nothing here reads the environment.

#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct ProxySetting {
    bool enabled = false;  ///< false: connect directly
    std::string host;      ///< a name, an IPv4 address, or an IPv6 address in brackets
    std::string port;      ///< decimal, 1 to 65535
    std::string user;      ///< percent-decoded; empty when the URL carries no credentials
    std::string password;  ///< percent-decoded
    bool hasCredentials() const { return !user.empty(); }
    /// "http://host:port": what the transports are given, and the only form that is logged.
    std::string address() const { return enabled ? "http://" + host + ":" + port : "direct"; }
};

/// Parses `text` into `out`. Empty text gives a direct setting. False, with `error` saying what
/// is wrong (never quoting the credentials), when the text is not of the form above; `out` is
/// then left as it was.
VESSIK_SPEECH_API bool parseProxyUrl(const std::string& text, ProxySetting& out,
                                     std::string& error);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
