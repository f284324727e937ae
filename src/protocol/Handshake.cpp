#include "protocol/Handshake.h"

#include <cstdint>
#include <utility>

#include "common/SecretMask.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// How much of a refused upgrade's body goes into the log.
constexpr size_t kRefusalExcerptBytes = 300;

// A byte that would let the URI or a header value end the request line or a header early.
bool hasControlByte(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The length of the well-formed UTF-8 sequence at `at` and its code point; 0 when the bytes there
// are not one (overlong forms and surrogates included).
size_t utf8Sequence(const std::string& s, size_t at, uint32_t* cp) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = 0;
    uint32_t lo = 0x80;
    uint32_t hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + n > s.size()) return 0;
    uint32_t v = c & (0xFFu >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[at + i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    *cp = v;
    return n;
}

// Code points a terminal acts on or that reorder the text around them: the C1 controls, the
// bidirectional formatting characters and the line and paragraph separators.
bool isFormatting(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `text` fit for one log line: ASCII controls, formatting characters and bytes that are not
// well-formed UTF-8 become '?', and the text is cut at `max` bytes with its full length noted.
std::string printable(const std::string& text, size_t max) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < max) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = utf8Sequence(text, i, &cp);
        if (n == 0 || isFormatting(cp)) {
            out += '?';
            i += n == 0 ? 1 : n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace

bool handshakeHeaders(const std::string& token, const RequestParams* request, HandshakeHeaders& out,
                      std::string& error) {
    if (request == nullptr) {
        out.emplace_back("X-Auth-Token", token);
    } else {
        for (const Header& h : *request->getHeaders()) {
            const std::string name = h.getKey();
            if (name != "Host") {
                out.emplace_back(name, h.getValue());
            }
        }
        out.emplace_back("content-length", "0");
    }
    for (const auto& h : out) {
        if (h.first.empty() || hasControlByte(h.first) || hasControlByte(h.second) ||
            h.first.find_first_of(" :") != std::string::npos) {
            // Only the name: the value may be a credential.
            error = "malformed handshake header " + h.first;
            return false;
        }
    }
    return true;
}

const Header* hostHeaderOf(const RequestParams* request) {
    if (request == nullptr) return nullptr;
    const auto found = request->getHeaders()->find(Header("Host"));
    return found == request->getHeaders()->end() ? nullptr : &*found;
}

std::string refusalDetail(int status, std::string body, const std::vector<std::string>& secrets) {
    return " (HTTP status " + std::to_string(status) + ", body \"" +
           printable(maskSecrets(std::move(body), secrets), kRefusalExcerptBytes) + "\")";
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
