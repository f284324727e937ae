#pragma once

// Internal: the one reading of a service URI. The streaming client signs the handshake from it and
// the transport connects and writes the Host header from it, so that the Host signed is the Host
// sent, and a query is signed as the query it is rather than as part of the path.
//
// websocketpp's uri class does the parsing, since it is what the transport hands the connection
// to. It reads leniently (the port through atoi, so "443abc" is 443; everything up to ":" or "/"
// as the host, so "user@h" or "h?q" would be a host name), so a text is accepted only when it is
// exactly the plain spelling of what was read: one text can never mean one thing to the signer
// and another on the wire. Header-only, like JsonParse.h: tests, fuzzers and tools call it without
// an exported symbol. A pure function of the bytes, without recursion.

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include <websocketpp/uri.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct ServiceUri {
    bool valid = false;
    std::string scheme;        ///< "wss", "ws", "https" or "http", as written (lower case only)
    std::string host;          ///< as written; an IPv6 literal keeps its brackets: "[::1]"
    std::string hostName;      ///< what is resolved and what the certificate must name: "::1"
    uint16_t port = 0;         ///< the scheme's default (443 or 80) when the text names none
    bool defaultPort = false;  ///< `port` is the scheme's default, named in the text or not
    std::string resource;      ///< the request target: path, and "?" and the query if present
    std::string path;          ///< `resource` up to its "?"; "/" at least
    std::string query;         ///< after the "?", without it; empty when there is none
    /// The value of the Host header: `host`, with ":" and the port unless it is the default (as
    /// websocketpp and libcurl write it on their own, brackets aside).
    std::string hostHeader;
};

namespace serviceuri {

// Letters, digits, "-", ".", "_" and "~": a DNS name or a dotted IPv4 address. Escapes, userinfo
// and the characters that end an authority are refused.
inline bool isPlainHostName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!plain) return false;
    }
    return true;
}

inline bool isIpv6Address(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Bytes that never belong in a URI sent on a request line: controls, space, and the fragment
// mark (a fragment is not sent, so signing or sending it would differ from the text).
inline bool hasForbiddenByte(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '#') return true;
    }
    return false;
}

inline bool charAt(const std::string& text, size_t pos, char c) {
    return pos < text.size() && text[pos] == c;
}

}  // namespace serviceuri

/// Reads `text` as "scheme://host[:port][/path][?query]"; `valid` is false for anything else.
inline ServiceUri parseServiceUri(const std::string& text) {
    ServiceUri out;
    if (serviceuri::hasForbiddenByte(text)) return out;
    const websocketpp::uri parsed(text);
    if (!parsed.get_valid()) return out;

    const std::string prefix = parsed.get_scheme() + "://";
    const bool bracketed = serviceuri::charAt(text, prefix.size(), '[');
    const std::string& name = parsed.get_host();
    if (bracketed ? !serviceuri::isIpv6Address(name) : !serviceuri::isPlainHostName(name)) {
        return out;
    }
    const std::string host = bracketed ? "[" + name + "]" : name;
    const std::string port = std::to_string(parsed.get_port());
    std::string authority = prefix + host;
    if (serviceuri::charAt(text, authority.size(), ':')) authority += ":" + port;
    const std::string& resource = parsed.get_resource();
    if (text != authority + resource && !(resource == "/" && text == authority)) return out;

    out.valid = true;
    out.scheme = parsed.get_scheme();
    out.host = host;
    out.hostName = name;
    out.port = parsed.get_port();
    out.defaultPort = out.port == (parsed.get_secure() ? websocketpp::uri_default_secure_port
                                                       : websocketpp::uri_default_port);
    out.resource = resource;
    const size_t mark = resource.find('?');
    out.path = resource.substr(0, mark);
    out.query = mark == std::string::npos ? std::string() : resource.substr(mark + 1);
    out.hostHeader = out.defaultPort ? host : host + ":" + port;
    return out;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
