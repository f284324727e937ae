#pragma once

// Internal: why a connection attempt failed, read from what the transport knows once it has:
// the connection's error code, a refused upgrade's status and body, and the TLS verification
// result. A pure function, so that each case is checked without a network, and so that another
// way of failing (a proxy's refusal) is one more case here.

#include <string>
#include <system_error>
#include <vector>

#include <vessik/speech/Export.h>
#include <vessik/speech/RAsrFailure.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct FailureFacts {
    /// The connection's error: websocketpp's own codes, or asio's passed through.
    std::error_code error;
    /// The HTTP status of a refused upgrade (0 or 101: none) and the start of its body.
    int httpStatus = 0;
    std::string body;
    /// The proxy's status when it refused the tunnel; 0 when there was none or no proxy.
    int proxyStatus = 0;
    /// How the CONNECT exchange broke off, in websocketpp's words ("handle_proxy_read error:
    /// End of file"); empty when it did not.
    std::string proxyFault;
    /// What a dependency threw on the connection's path, which ended it; empty when nothing did.
    /// `thrownInProxyLeg`: it threw while reading the proxy's answer to CONNECT.
    std::string thrown;
    bool thrownInProxyLeg = false;
    /// The connection ended before its proxy opened the tunnel.
    bool inProxyLeg = false;
    /// OpenSSL's verification result of the peer's chain (X509_V_OK: none failed) and its text.
    long verifyResult = 0;
    std::string verifyReason;
    /// The credentials the request carried: never part of the result, even when the body echoes
    /// them.
    std::vector<std::string> secrets;
};

/// The reason as the fail event carries it.
VESSIK_SPEECH_API RAsrFailure classifyFailure(const FailureFacts& facts);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
