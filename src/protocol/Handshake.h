#pragma once

// Internal: the opening handshake's own texts: the headers it carries besides websocketpp's, and
// what the log says about a server that refused it. Pure functions of their arguments.

#include <string>
#include <utility>
#include <vector>

#include <vessik/speech/RequestParams.h>
#include <vessik/speech/header.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

using HandshakeHeaders = std::vector<std::pair<std::string, std::string>>;

/// The headers the handshake carries besides websocketpp's own: "X-Auth-Token" with `token` when
/// `request` is null; otherwise every header of the signed request but Host (the transport writes
/// Host itself, from the URI) and "content-length: 0". False, with `error` naming the header (not
/// its value, which may be a credential), when one of them could end the request early or smuggle
/// another header in.
bool handshakeHeaders(const std::string& token, const RequestParams* request, HandshakeHeaders& out,
                      std::string& error);

/// The request's Host header in any letter case, or null (also for a null request).
const Header* hostHeaderOf(const RequestParams* request);

/// What the server said when it refused the upgrade with HTTP `status`, for the log: the status
/// and the start of `body`, made fit for one log line. A server may echo the request, so each of
/// `secrets` (the credentials the request carried) is masked wherever the body repeats it.
std::string refusalDetail(int status, std::string body, const std::vector<std::string>& secrets);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
