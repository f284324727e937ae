/*
 * Signs a request with HMAC-SHA256 and stores the result in its Authorization header.
 * createSignature completes the headers, builds the canonical request (one fixed spelling of
 * method, path, query, headers and payload hash), hashes that into the string to sign, and keys
 * the HMAC with the secret. Whoever checks the signature has to rebuild the same bytes, so a
 * change to a separator, the sorting or the escaping here changes the signature.
 */
#include <vessik/speech/signer.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <vessik/speech/constants.h>
#include <vessik/speech/utils.h>

#include <openssl/crypto.h>

#include "log/Log.h"
#include "signing/Sha256.h"

namespace internal = com::vessik::speech::internal;

namespace {
const char* const kPayloadHashHeader = "X-Sdk-Content-Sha256";

std::string hexSha256(const char* data, size_t len) {
    unsigned char digest[internal::kSha256Length];
    internal::sha256(data, len, digest);
    std::string out(2 * sizeof digest, '\0');
    internal::lowerHex(digest, sizeof digest, &out[0]);
    return out;
}
}  // namespace

Signer::Signer() : hasher(new Hasher()) {}

Signer::Signer(std::string appKey, std::string appSecret)
    : mAppKey(std::move(appKey)), mAppSecret(std::move(appSecret)), hasher(new Hasher()) {
    // The constructor only logs; the object still exists, and createSignature checks again on each
    // call.
    if (refused()) {
        RASR_ERROR("Signer refuses a secret key that contains a zero byte; it signs nothing");
    }
}

bool Signer::refused() const {
    // The key reaches the HMAC as a C string, which would end at the zero byte: signing with a
    // shorter key than the one given is never right.
    return mAppSecret.find('\0') != std::string::npos;
}

Signer::~Signer() = default;

// Returns the signature in hex and adds the Authorization header to the request. With a refused
// key it returns an empty string and leaves the request as it was.
const std::string Signer::createSignature(RequestParams* request) {
    if (refused()) {
        return std::string();
    }
    // Must come before the headers are listed: it may add the host and the date, which have to be
    // among the signed ones.
    const std::string date = request->initHeaders();
    const std::set<Header>* headers = request->getHeaders();
    const std::string signedHeaders = getSignedHeaders(headers);
    const std::string canonicalRequest =
        canonicalRequestOf(signedHeaders, request->mMethod, request->mUri, request->mQueryParams,
                           headers, request->mPayload);
    const std::string stringToSign =
        getStringToSign(defaults::sdk_signing_algorithm, date, canonicalRequest);
    const std::string signature = getSignature(mAppSecret.c_str(), stringToSign);
    // Added last, because the signature cannot cover the header that carries it.
    request->addHeader("Authorization", "SDK-HMAC-SHA256 Access=" + mAppKey + ", SignedHeaders=" +
                                            signedHeaders + ", Signature=" + signature);
    return signature;
}

const std::string Signer::getCanonicalRequest(std::string signedHeaders, std::string method,
                                              std::string uri, std::string queryParams,
                                              const std::set<Header>* headers,
                                              std::string payload) {
    return canonicalRequestOf(signedHeaders, method, uri, queryParams, headers, payload);
}

// Joins the parts with line feeds in a fixed order: method, path, query, header lines, signed
// header names, payload hash. `signedHeaders` has to come from the same set as `headers`, or the
// names and the lines disagree.
std::string Signer::canonicalRequestOf(const std::string& signedHeaders, const std::string& method,
                                       std::string uri, std::string queryParams,
                                       const std::set<Header>* headers,
                                       const std::string& payload) {
    std::string payloadHash;
    // A payload hash the caller supplied as a header is used as it stands, and the payload itself
    // is then not hashed.
    auto given = headers->find(Header(kPayloadHashHeader));
    if (given != headers->end()) {
        payloadHash = given->getValue();
    } else {
        payloadHash = hexSha256(payload.data(), payload.size());
    }
    std::string out;
    // Only an estimate to save reallocations; the string still grows if the header values are
    // long.
    out.reserve(method.size() + uri.size() + queryParams.size() + 2 * signedHeaders.size() + 256);
    out += method;
    out += '\n';
    out += getCanonicalURI(uri);
    out += '\n';
    out += getCanonicalQueryString(queryParams);
    out += '\n';
    out += getCanonicalHeaders(headers);
    // Each header line already ends in a line feed, so this one leaves an empty line between the
    // headers and their names.
    out += '\n';
    out += signedHeaders;
    out += '\n';
    out += payloadHash;
    return out;
}

// The canonical path ends in a slash: "/v1/a b" becomes "/v1/a%20b/", and an empty path becomes
// "/".
const std::string Signer::getCanonicalURI(std::string& uri) {
    if (uri.empty()) {
        return "/";
    }
    std::string encoded = uriEncode(uri, true);
    if (uri.back() != '/') {
        encoded.push_back('/');
    }
    return encoded;
}

// Brings the query into one spelling and order: "b=2&a=1&a=0" becomes "a=0&a=1&b=2", and a bare
// "flag" becomes "flag=".
const std::string Signer::getCanonicalQueryString(std::string& queryParams) {
    std::map<std::string, std::vector<std::string>> params;
    size_t start = 0;
    while (start < queryParams.size()) {
        size_t amp = queryParams.find('&', start);
        if (amp == std::string::npos) amp = queryParams.size();
        const std::string piece = queryParams.substr(start, amp - start);
        // Only the first '=' separates; a later one belongs to the value, so "k=a=b" gives
        // "k=a%3Db".
        const size_t eq = piece.find('=');
        std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        std::string decodedKey = uriDecode(key);
        std::string decodedValue = uriDecode(value);
        // Decoding before encoding makes different spellings of one text equal: "%7e" and "~" both
        // end as "~". The map then sorts by the encoded key, and a repeated key keeps all its
        // values.
        params[uriEncode(decodedKey, false)].push_back(uriEncode(decodedValue, false));
        start = amp + 1;
    }
    return getCanonicalQueryString(params);
}

// Expects keys and values already encoded. The map gives the order of the keys, and the values of
// one key are sorted here, on a copy, so the caller's map is unchanged.
const std::string Signer::getCanonicalQueryString(
    std::map<std::string, std::vector<std::string>>& queryParams) {
    std::string out;
    for (const auto& entry : queryParams) {
        std::vector<std::string> values = entry.second;
        std::sort(values.begin(), values.end());
        for (const auto& v : values) {
            out += entry.first;
            out += '=';
            out += v;
            out += '&';
        }
    }
    // Drops the '&' after the last pair; with no pairs there is none to drop.
    if (!out.empty()) out.pop_back();
    return out;
}

// For one value per key: joins the pairs in key order and encodes nothing, so the caller passes
// encoded text.
const std::string Signer::getCanonicalQueryString(std::map<std::string, std::string>& queryParams) {
    std::string out;
    for (const auto& entry : queryParams) {
        if (!out.empty()) out += '&';
        out += entry.first;
        out += '=';
        out += entry.second;
    }
    return out;
}

// One "name:value" line per header, in the set's order, which getSignedHeaders follows too.
const std::string Signer::getCanonicalHeaders(const std::set<Header>* headers) {
    std::string out;
    for (const auto& h : *headers) {
        out += toLowerCaseStr(h.mKey);
        out += ':';
        // Only spaces are trimmed; every other byte of the value stays.
        const std::string& value = h.getValue();
        const size_t first = value.find_first_not_of(' ');
        // A value that is empty or all spaces leaves just "name:" on its line.
        if (first != std::string::npos) {
            out.append(value, first, value.find_last_not_of(' ') - first + 1);
        }
        out += '\n';
    }
    return out;
}

// Lower-case names joined by ';'. With Accept before Host in the set, the result is "accept;host".
const std::string Signer::getSignedHeaders(const std::set<Header>* headers) {
    std::string out;
    for (const auto& h : *headers) {
        if (!out.empty()) out += ';';
        out += toLowerCaseStr(h.mKey);
    }
    return out;
}

const std::string Signer::getHexHash(std::string& payload) {
    return hexSha256(payload.data(), payload.size());
}

// Three lines: algorithm, time stamp, and the canonical request reduced to its 64 hex digits.
// `datetime` has to be the value of the request's date header.
const std::string Signer::getStringToSign(std::string algorithm, std::string datetime,
                                          std::string canonicalRequest) {
    return algorithm + "\n" + datetime + "\n" + getHexHash(canonicalRequest);
}

const std::string Signer::getSignature(const char* signingKey, const std::string& stringToSign) {
    // The key is a C string and ends at its first zero byte; the message is all of the text.
    unsigned char mac[internal::kSha256Length];
    internal::hmacSha256(signingKey, std::strlen(signingKey), stringToSign.data(),
                         stringToSign.size(), mac);
    std::string out(2 * sizeof mac, '\0');
    internal::lowerHex(mac, sizeof mac, &out[0]);
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}
