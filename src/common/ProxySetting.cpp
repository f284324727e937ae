/*
 * Turns the application's proxy URL into a ProxySetting, or refuses it with a reason.
 * parseProxyUrl checks the scheme and the bytes of the whole text, then cuts it at the last '@':
 * the left part goes to parseUserInfo, the right part to splitHostPort. Both fill a local setting
 * that is copied to the caller only when everything has passed, so the helpers may leave
 * half-written results when they fail.
 */
#include "common/ProxySetting.h"

#include <cctype>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of one part of the user information; false on a broken escape.
bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text: "a%4" has size 3 and its '%' at 1, so 3 >= 3
        // refuses it. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]);
        const int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Bytes that have no place in a URL and could end a request line or a header early.
bool hasForbiddenByte(const std::string& s) {
    // Unsigned on purpose: as a signed char, a byte of 0x80 or above would be negative and count
    // as a control character.
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool validPort(const std::string& port) {
    // At most five digits, so std::stol below cannot overflow and throw.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

bool validHostName(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

// "host[:port]" or "[v6]:port" into its parts; the port defaults to HTTP's 80.
bool splitHostPort(const std::string& authority, std::string& host, std::string& port) {
    size_t hostEnd = 0;
    if (!authority.empty() && authority[0] == '[') {
        hostEnd = authority.find(']');
        if (hostEnd == std::string::npos || hostEnd == 1) return false;
        for (size_t i = 1; i < hostEnd; ++i) {
            const char c = authority[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        // Steps past the ']' so that the host keeps its brackets: "[::1]:3128" has it at 4, which
        // gives the host "[::1]" and the port "3128".
        ++hostEnd;
    } else {
        // An IPv6 address without brackets fails here: "::1" has its first colon at 0, which
        // leaves an empty host name.
        hostEnd = authority.find(':');
        if (hostEnd == std::string::npos) hostEnd = authority.size();
        if (!validHostName(authority.substr(0, hostEnd))) return false;
    }
    host = authority.substr(0, hostEnd);
    if (hostEnd == authority.size()) {
        port = "80";
        return true;
    }
    if (authority[hostEnd] != ':') return false;
    port = authority.substr(hostEnd + 1);
    return validPort(port);
}

bool parseUserInfo(const std::string& info, ProxySetting& out, std::string& error) {
    // Only the first colon separates, so "u:a:b" gives the password "a:b". Decoding comes after
    // the split, so an escaped colon cannot move it.
    const size_t colon = info.find(':');
    const std::string user = info.substr(0, colon);
    const std::string password =
        colon == std::string::npos ? std::string() : info.substr(colon + 1);
    if (!percentDecode(user, out.user) || !percentDecode(password, out.password)) {
        error = "proxy credentials with a broken percent escape";
        return false;
    }
    // Basic authentication joins the two with ':', so a user name cannot hold one.
    if (out.user.empty() || out.user.find(':') != std::string::npos) {
        error = "proxy user name empty or holding ':'";
        return false;
    }
    return true;
}

}  // namespace

bool parseProxyUrl(const std::string& text, ProxySetting& out, std::string& error) {
    if (text.empty()) {
        out = ProxySetting();
        return true;
    }
    const std::string scheme = "http://";
    if (text.size() < scheme.size() || text.compare(0, scheme.size(), scheme) != 0) {
        error = "proxy URL must start with http://";
        return false;
    }
    if (hasForbiddenByte(text)) {
        error = "proxy URL holds a space or a control character";
        return false;
    }
    std::string rest = text.substr(scheme.size());
    // Drops a single closing slash; a second one is refused by the next test.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos) {
        error = "proxy URL may hold no path, query or fragment";
        return false;
    }
    ProxySetting parsed;
    parsed.enabled = true;
    // The last '@' is the separator, so a password may hold one unescaped: "u:p@x@h:8080" gives
    // the password "p@x" and the host "h".
    const size_t at = rest.rfind('@');
    if (at != std::string::npos && !parseUserInfo(rest.substr(0, at), parsed, error)) {
        return false;
    }
    const std::string authority = at == std::string::npos ? rest : rest.substr(at + 1);
    if (!splitHostPort(authority, parsed.host, parsed.port)) {
        error = "proxy URL without a valid host and port";
        return false;
    }
    out = parsed;
    return true;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
