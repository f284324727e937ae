#pragma once

/// @file
/// Why a connection could not be made, as a fail event carries it.

#include <string>

namespace com {
namespace vessik {
namespace speech {

/// Why a connection could not be made, as the fail event carries it (RAsrEvent::getFailure).
/// A plain value: it holds no credential, and `text` is fit to show to a user.
struct RAsrFailure {
    /// The kinds of failure.
    enum Kind {
        Unknown,            ///< none of the kinds below (see `text`)
        HttpRefused,        ///< the service refused the upgrade with HTTP `httpStatus`
        TlsVerification,    ///< the service's certificate was not accepted (`text` says why)
        Tls,                ///< the TLS handshake failed for another reason
        NameNotResolved,    ///< the host name could not be resolved
        ConnectionRefused,  ///< nothing listens at the address and port
        Unreachable,        ///< no route to the host or network
        TimedOut,           ///< resolving, connecting or a handshake took too long
        Reset,              ///< the peer reset or dropped the connection during the handshake
        ProxyRefused,       ///< the proxy refused the tunnel (its status in `httpStatus`)
    };
    /// Which kind of failure it was.
    Kind kind = Unknown;
    /// The refusal's HTTP status (HttpRefused, ProxyRefused); 0 otherwise.
    int httpStatus = 0;
    /// The service's "error_code" from a refusal's JSON body; empty when it had none.
    std::string serviceErrorCode;
    /// One line in English, e.g. "refused with HTTP status 401 (APIG.0301: token expired)".
    std::string text;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
