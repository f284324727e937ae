/*
 * Judges a request's credentials, by a token looked up in an in-memory map or by a signature
 * recomputed from the request itself. Authenticator::check picks the route: a token header goes to
 * TokenStore, anything else to verifySignature. That one parses the Authorization header, finds
 * the key, checks the date, gathers the signed headers, tests the declared body hash and compares
 * signatures last. Reasons travel up as strings, where empty means success. The token map is the
 * state that requests share, and a mutex guards it.
 */
#include "Auth.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include <openssl/crypto.h>

#include <vessik/speech/header.h>
#include <vessik/speech/signer.h>
#include <vessik/speech/utils.h>

#include "common/RandomHex.h"

namespace rasr_emulator {

using com::vessik::speech::internal::randomHex;

namespace {

const char* const kScheme = "SDK-HMAC-SHA256";

std::string trimWs(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Keeps empty pieces: "a,,b" gives three and an empty string gives one. The callers count on it to
// refuse stray separators, since an empty piece has no '=' and an empty header name is rejected.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// The size test must come first, as CRYPTO_memcmp reads a.size() bytes from both sides. Unlike ==,
// its running time does not depend on where the contents differ.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the first match as a pointer into `headers`, so it holds only while that list is alive
// and unchanged. The loop runs on after a match because callers use the full count to refuse
// repeated headers.
const std::string* findHeader(const HeaderList& headers, const std::string& name, int* count) {
    const std::string* found = nullptr;
    int n = 0;
    const std::string lower = toLowerCaseStr(name);
    for (const auto& h : headers) {
        if (toLowerCaseStr(h.first) == lower) {
            if (found == nullptr) found = &h.second;
            ++n;
        }
    }
    if (count != nullptr) *count = n;
    return found;
}

std::string newTraceId() {
    const std::string h = randomHex(16);
    // The last group takes whatever follows the first 20 characters; with a shorter string substr
    // would throw.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

std::string TokenStore::issue(const Account& account, int lifetimeSeconds, TokenInfo* info) {
    TokenInfo t;
    t.user = account.user;
    t.domain = account.domain;
    t.project = account.project;
    t.issued = std::chrono::system_clock::now();
    t.expires = t.issued + std::chrono::seconds(lifetimeSeconds);
    // A lifetime of -60 puts the expiry a minute ago, so the issue time moves to 61 seconds ago
    // and still precedes it. With 0 the token expires at once, because check() refuses it from the
    // expiry moment on.
    if (lifetimeSeconds <= 0) {
        t.issued = t.expires - std::chrono::seconds(1);  // already expired, and looks it
    }
    std::string token = "rasr-emu-" + randomHex(24);
    std::lock_guard<std::mutex> lock(mMutex);
    // Expired entries stay in the map, which lets check() tell an expired token from an unknown
    // one.
    mTokens[token] = t;
    if (info != nullptr) *info = t;
    return token;
}

std::string TokenStore::check(const std::string& token, const std::string& project) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mTokens.find(token);
    if (it == mTokens.end()) return "the token was not issued by this service";
    if (std::chrono::system_clock::now() >= it->second.expires) return "the token has expired";
    // Compared last, so the scope is mentioned only for a token that is known and still valid.
    if (it->second.project != project) {
        return "the token is scoped to another project than " + project;
    }
    return std::string();
}

// Checks the shape by position, as in "20240131T235959Z": digits everywhere but 'T' at index 8 and
// 'Z' at 15. With that settled, stoi below cannot throw or accept a sign or a space. `out` is
// written only on success.
bool parseSdkDate(const std::string& text, std::chrono::system_clock::time_point* out) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    for (size_t i = 0; i < 15; ++i) {
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
    }
    struct tm tm {};
    auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
    // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and month 01 becomes
    // 0.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return false;
    }
    // Reads the fields as UTC whatever the local time zone. Second 60 passes the range check and
    // rolls over here, so 23:59:60 becomes midnight of the next day.
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = std::chrono::system_clock::from_time_t(t);
    return true;
}

namespace {

struct AuthorizationFields {
    std::string access, signedHeaders, signature;
};

// "SDK-HMAC-SHA256 Access=..., SignedHeaders=..., Signature=..."
std::string parseAuthorization(const std::string& value, AuthorizationFields* out) {
    const std::string prefix = std::string(kScheme) + " ";
    // The prefix includes the space, so a longer scheme name that merely starts the same way does
    // not match. The comparison is case-sensitive.
    if (value.compare(0, prefix.size(), prefix) != 0) {
        return "the Authorization scheme is not " + std::string(kScheme);
    }
    for (const std::string& part : split(value.substr(prefix.size()), ',')) {
        const std::string p = trimWs(part);
        // Cuts at the first '=' and leaves later ones in the value: "Access=a=b" gives the value
        // "a=b".
        const size_t eq = p.find('=');
        if (eq == std::string::npos) return "malformed Authorization header";
        const std::string k = p.substr(0, eq), v = p.substr(eq + 1);
        if (k == "Access") {
            out->access = v;
        } else if (k == "SignedHeaders") {
            out->signedHeaders = v;
        } else if (k == "Signature") {
            out->signature = v;
        } else {
            return "malformed Authorization header";
        }
    }
    // A field present but empty, such as "Access=", counts as lacking.
    if (out->access.empty() || out->signedHeaders.empty() || out->signature.empty()) {
        return "the Authorization header lacks Access, SignedHeaders or Signature";
    }
    return std::string();
}

std::string checkDate(const std::string* date, int count, int maxClockSkewSeconds,
                      std::chrono::system_clock::time_point now) {
    if (date == nullptr || count != 1) return "exactly one X-Sdk-Date header is required";
    std::chrono::system_clock::time_point when;
    if (!parseSdkDate(*date, &when)) return "X-Sdk-Date is not a date of the form YYYYMMDDTHHMMSSZ";
    // The cast drops fractions of a second: with a limit of 900, a date 900.9 seconds off still
    // passes and one 901 seconds off does not. The limit applies to dates ahead of the clock as
    // well as behind it.
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(now - when).count();
    if (skew > maxClockSkewSeconds || -skew > maxClockSkewSeconds) {
        return "X-Sdk-Date is more than " + std::to_string(maxClockSkewSeconds) +
               " seconds away from the server's clock";
    }
    return std::string();
}

// The headers that SignedHeaders names, each exactly once, Host and X-Sdk-Date among them.
std::string collectSignedHeaders(const HeaderList& headers, const std::string& signedHeaders,
                                 std::set<Header>* out) {
    bool hostSigned = false, dateSigned = false;
    for (const std::string& name : split(signedHeaders, ';')) {
        int count = 0;
        const std::string* value = findHeader(headers, name, &count);
        if (name.empty() || value == nullptr) return "signed header '" + name + "' is missing";
        // With two values under one name it would be unclear which one the signature covers.
        if (count > 1) return "signed header '" + name + "' occurs more than once";
        const std::string lower = toLowerCaseStr(name);
        hostSigned = hostSigned || lower == "host";
        dateSigned = dateSigned || lower == "x-sdk-date";
        out->insert(Header(name, *value));
    }
    // Without these two, a signature would still hold for the same request sent to another host or
    // under a new date.
    if (!hostSigned || !dateSigned) return "host and x-sdk-date must be among the signed headers";
    return std::string();
}

// The declared hash stands in for the body in the signature, so it has to be the body's;
// otherwise a signed request could carry any body.
bool declaredHashHolds(const std::set<Header>& signedSet, const std::string& body) {
    auto contentHash = signedSet.find(Header("X-Sdk-Content-Sha256"));
    // The header counts only when it is among the signed ones. UNSIGNED-PAYLOAD declares no hash,
    // so there is nothing to compare.
    if (contentHash == signedSet.end() || contentHash->getValue() == "UNSIGNED-PAYLOAD") {
        return true;
    }
    std::string copy = body;
    return toLowerCaseStr(contentHash->getValue()) == Signer().getHexHash(copy);
}

}  // namespace

// `request.headers` must not be null, while a null body is read as an empty one. The first check
// that fails decides the reason returned.
std::string verifySignature(const SignedRequest& request, const std::vector<KeyPair>& keys,
                            int maxClockSkewSeconds, std::chrono::system_clock::time_point now) {
    const HeaderList& headers = *request.headers;
    int count = 0;
    const std::string* auth = findHeader(headers, "Authorization", &count);
    if (auth == nullptr) return "no X-Auth-Token and no Authorization header";
    if (count > 1) return "more than one Authorization header";
    AuthorizationFields fields;
    std::string why = parseAuthorization(*auth, &fields);
    if (!why.empty()) return why;
    const KeyPair* key = nullptr;
    // Goes through all keys without stopping at a match, so the time taken does not tell which one
    // matched. If an access key is listed twice, the later entry wins.
    for (const KeyPair& k : keys) {
        if (constantTimeEquals(k.accessKey, fields.access)) key = &k;
    }
    if (key == nullptr) return "unknown access key";
    const std::string* date = findHeader(headers, "X-Sdk-Date", &count);
    if (!(why = checkDate(date, count, maxClockSkewSeconds, now)).empty()) return why;
    std::set<Header> signedSet;
    if (!(why = collectSignedHeaders(headers, fields.signedHeaders, &signedSet)).empty()) {
        return why;
    }
    const std::string body = request.body != nullptr ? *request.body : std::string();
    if (!declaredHashHolds(signedSet, body)) return "X-Sdk-Content-Sha256 does not match the body";

    // "/v1/x?a=1" gives the path "/v1/x" and the query "a=1". Without a '?', q is npos and the
    // whole target is the path.
    const size_t q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    Signer signer;
    // The client's own SignedHeaders and date texts go in as received; a reformatted copy would
    // lead to another signature.
    const std::string canonical = signer.getCanonicalRequest(fields.signedHeaders, request.method,
                                                             path, query, &signedSet, body);
    const std::string stringToSign = signer.getStringToSign(kScheme, *date, canonical);
    const std::string expected = signer.getSignature(key->secretKey.c_str(), stringToSign);
    if (!constantTimeEquals(expected, toLowerCaseStr(fields.signature))) {
        return "the signature does not match the request";
    }
    return std::string();
}

// Keeps references, not copies: the token store and the key list must outlive this object, and
// tokens issued later are seen at once.
Authenticator::Authenticator(const TokenStore& tokens, const std::vector<KeyPair>& keys,
                             int maxClockSkewSeconds)
    : mTokens(tokens), mKeys(keys), mMaxClockSkewSeconds(maxClockSkewSeconds) {}

std::string Authenticator::check(const SignedRequest& request, const std::string& project,
                                 std::string* how) const {
    int count = 0;
    const std::string* token = findHeader(*request.headers, "X-Auth-Token", &count);
    // A token header settles the route even when its value is empty or refused; there is no
    // fallback to the signature. `how` is set before the checks, so it is filled in on failure
    // too.
    if (token != nullptr) {
        *how = "token";
        if (count > 1) return "more than one X-Auth-Token header";
        return mTokens.check(*token, project);
    }
    *how = "signature";
    return verifySignature(request, mKeys, mMaxClockSkewSeconds);
}

std::string maskHeader(const std::string& name, const std::string& value) {
    const std::string lower = toLowerCaseStr(name);
    if (lower == "x-auth-token" || lower == "x-subject-token") return "***";
    if (lower == "authorization") {
        // Everything from "Signature=" to the end is replaced, while the access key and header
        // names before it stay readable. Without that marker the whole value is masked, since
        // nothing tells which part is secret.
        const size_t sig = value.find("Signature=");
        return sig == std::string::npos ? std::string("***")
                                        : value.substr(0, sig) + "Signature=***";
    }
    return value;
}

}  // namespace rasr_emulator
