#pragma once

// Internal: a streaming connection through an HTTP CONNECT proxy. websocketpp opens the tunnel
// after the TCP connection to the proxy and before TLS, so the TLS handshake, the certificate
// checks and the WebSocket upgrade run end to end with the service inside the tunnel. Only the
// CONNECT request itself (and the proxy's credentials in it) is seen by the proxy.

#include <memory>
#include <string>
#include <vector>

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/uri.hpp>

#include "common/ProxySetting.h"
#include "transport/ProxyLeg.h"
#include "transport/WebsocketppLog.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Points a connection that has not been connected yet at `proxy`; does nothing for a direct
/// setting. `authorityHost` is the service's host as the CONNECT request names it (an IPv6
/// literal in brackets). False, with `error`, when websocketpp does not take it.
template <typename ConnectionPtr>
bool tunnelThrough(const ConnectionPtr& con, const ProxySetting& proxy,
                   const std::string& authorityHost, std::string& error) {
    if (!proxy.enabled) return true;
    const auto& uri = con->get_uri();
    if (uri->get_host() != authorityHost) {
        // The connection's host is resolved only without a proxy; through one it is written as
        // it is into "CONNECT host:port", where an IPv6 literal needs its brackets.
        con->set_uri(std::make_shared<websocketpp::uri>(uri->get_secure(), authorityHost,
                                                        uri->get_port(), uri->get_resource()));
    }
    websocketpp::lib::error_code ec;
    con->set_proxy(proxy.address(), ec);
    if (!ec && proxy.hasCredentials()) {
        con->set_proxy_basic_auth(proxy.user, proxy.password, ec);
    }
    if (ec) {
        error = "proxy " + proxy.address() + " not usable: " + ec.message();
        return false;
    }
    limitProxyReply(con, kProxyReplyLimit);
    return true;
}

/// The proxy's credentials in each form a proxy may echo them: the password, "user:password" and
/// its base64 form of the Proxy-Authorization header. Empty without credentials.
inline std::vector<std::string> proxySecrets(const ProxySetting& proxy) {
    if (!proxy.enabled || !proxy.hasCredentials()) return {};
    const std::string pair = proxy.user + ":" + proxy.password;
    return {proxy.password, pair, websocketpp::base64_encode(pair)};
}

/// The refusal of the tunnel that websocketpp logged for the failing connection (watched as
/// `notes`, see watchProxyNotes), as "407 (Proxy Authentication Required)"; empty without a
/// proxy or a refusal. Call once, in its fail handler.
inline std::string proxyRefusalOf(const ProxySetting& proxy, uint64_t notes) {
    return proxy.enabled ? takeProxyRefusal(notes) : std::string();
}

/// The refusal's HTTP status; 0 when there is none.
inline int proxyRefusalStatus(const std::string& refusal) {
    int status = 0;
    for (size_t i = 0; i < refusal.size() && i < 3 && refusal[i] >= '0' && refusal[i] <= '9'; ++i) {
        status = status * 10 + (refusal[i] - '0');
    }
    return status;
}

/// What a failed connection's log line adds about its proxy: its address and, when it refused
/// the tunnel, its answer. Empty for a direct connection.
inline std::string proxyFailureNote(const ProxySetting& proxy, const std::string& refusal) {
    if (!proxy.enabled) return std::string();
    return " through proxy " + proxy.address() +
           (refusal.empty() ? std::string() : ", which answered HTTP " + refusal);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
