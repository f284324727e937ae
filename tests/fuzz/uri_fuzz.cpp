// The text helpers of signing, the signer's canonical URI and query string, and the reading of a
// service URI. The whole input is the text: a path, a query, a URI, or anything else.
//
// Properties: uriEncode writes only unreserved characters ("/" too in path mode) and escapes of
// "%" and two upper-case hex digits, and uriDecode undoes it exactly; uriDecode never grows a
// text; the canonical URI is the path-encoded text ending in "/"; the canonical query string is a
// list of encoded "key=value" pairs, one per piece of the raw query, sorted by key and then value.
// A service URI that is accepted reads back as exactly its own text from its parts, and its Host
// value is the host, with the port unless it is the scheme's default, as websocketpp writes it
// from the same parts.

#include <vessik/speech/signer.h>
#include <vessik/speech/utils.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <websocketpp/uri.hpp>

#include "FuzzSupport.h"
#include "transport/ServiceUri.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '~' || c == '_' || c == '-';
}

bool isUpperHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Every byte is unreserved (or "/" when allowed) or starts a well-formed upper-case escape.
bool wellEncoded(const std::string& s, bool slashAllowed, std::string extra = std::string()) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (isUnreserved(c) || (slashAllowed && c == '/') || extra.find(c) != std::string::npos) {
            continue;
        }
        if (c != '%' || i + 2 >= s.size() || !isUpperHex(s[i + 1]) || !isUpperHex(s[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

size_t encodedLength(const std::string& s, bool path) {
    size_t n = 0;
    for (unsigned char c : s) {
        n += (isUnreserved(c) || (path && c == '/')) ? 1 : 3;
    }
    return n;
}

void checkEncoding(std::string text) {
    for (const bool path : {false, true}) {
        std::string encoded = uriEncode(text, path);
        FUZZ_CHECK(wellEncoded(encoded, path), encoded);
        FUZZ_CHECK(encoded.size() == encodedLength(text, path), encoded);
        FUZZ_CHECK(uriDecode(encoded) == text, encoded);
    }
    std::string decoded = uriDecode(text);
    FUZZ_CHECK(decoded.size() <= text.size(), decoded);
}

void checkCanonicalUri(Signer& signer, std::string text) {
    const std::string canonical = signer.getCanonicalURI(text);
    if (text.empty()) {
        FUZZ_CHECK(canonical == "/", canonical);
        return;
    }
    std::string expected = uriEncode(text, true);
    if (text.back() != '/') expected += '/';
    FUZZ_CHECK(canonical == expected, canonical);
    FUZZ_CHECK(wellEncoded(canonical, true), canonical);
}

// Pieces of a raw query: split at every "&", where a final "&" starts no further piece.
size_t queryPieces(const std::string& q) {
    if (q.empty()) return 0;
    size_t amps = 0;
    for (char c : q) amps += c == '&';
    return amps + 1 - (q.back() == '&' ? 1 : 0);
}

void checkCanonicalQuery(Signer& signer, std::string text) {
    const std::string canonical = signer.getCanonicalQueryString(text);
    const size_t pieces = queryPieces(text);
    if (pieces == 0) {
        FUZZ_CHECK(canonical.empty(), canonical);
        return;
    }
    const std::vector<std::string> pairs = rasr_fuzz::split(canonical, '&');
    FUZZ_CHECK(pairs.size() == pieces, canonical);
    std::string prevKey;
    std::string prevValue;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const size_t eq = pairs[i].find('=');
        FUZZ_CHECK(eq != std::string::npos, canonical);
        const std::string key = pairs[i].substr(0, eq);
        const std::string value = pairs[i].substr(eq + 1);
        FUZZ_CHECK(wellEncoded(key, false), canonical);
        FUZZ_CHECK(wellEncoded(value, false), canonical);
        if (i > 0) {
            FUZZ_CHECK(prevKey < key || (prevKey == key && prevValue <= value), canonical);
        }
        prevKey = key;
        prevValue = value;
    }

    // The map forms write keys and values as they are; with encoded input the list form is the
    // text form's own last step.
    std::map<std::string, std::vector<std::string>> lists;
    std::map<std::string, std::string> single;
    for (const std::string& pair : pairs) {
        const size_t eq = pair.find('=');
        lists[pair.substr(0, eq)].push_back(pair.substr(eq + 1));
        single[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    FUZZ_CHECK(signer.getCanonicalQueryString(lists) == canonical, canonical);
    const std::string joined = signer.getCanonicalQueryString(single);
    FUZZ_CHECK(wellEncoded(joined, false, "=&"), joined);
}

void checkServiceUri(const std::string& text) {
    using com::vessik::speech::internal::parseServiceUri;
    const com::vessik::speech::internal::ServiceUri u = parseServiceUri(text);
    if (!u.valid) return;
    const std::string port = std::to_string(u.port);
    const std::string authority = u.scheme + "://" + u.host;
    bool readsBack = false;
    for (const std::string& a : {authority, authority + ":" + port}) {
        readsBack = readsBack || text == a + u.resource || (u.resource == "/" && text == a);
    }
    FUZZ_CHECK(readsBack, text);
    FUZZ_CHECK(u.host == u.hostName || u.host == "[" + u.hostName + "]", text);
    FUZZ_CHECK(u.hostHeader == (u.defaultPort ? u.host : u.host + ":" + port), text);
    FUZZ_CHECK(!u.path.empty() && u.path[0] == '/' && u.path.find('?') == std::string::npos, text);
    FUZZ_CHECK(u.resource == u.path || u.resource == u.path + "?" + u.query, text);
    const websocketpp::uri wire(u.scheme, u.host, u.port, u.resource);
    FUZZ_CHECK(wire.get_host_port() == u.hostHeader, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    const std::string text(reinterpret_cast<const char*>(data), size);
    static Signer signer("fuzz-ak", "fuzz-sk");

    checkEncoding(text);
    checkCanonicalUri(signer, text);
    checkCanonicalQuery(signer, text);
    checkServiceUri(text);
    // The signing functions write no log.
    FUZZ_CHECK(rasr_fuzz::capturedLog().messages.empty(), rasr_fuzz::capturedLog().messages[0]);
    return 0;
}
