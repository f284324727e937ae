#pragma once

/// @file
/// Request signing with an access key and a secret key.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vessik/speech/Export.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/hasher.h>

/// Signs requests with an access key and a secret key under "SDK-HMAC-SHA256". Every stage of the
/// signature is public so that each can be checked on its own. Holds no mutable state.
class VESSIK_SPEECH_API Signer {
  public:
    Signer();
    /// A secret key that contains a zero byte is refused: the constructor writes an error line to
    /// the log (never the key), and createSignature then leaves every request untouched.
    Signer(std::string appKey, std::string appSecret);
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    /// Adds "Host", "X-Sdk-Date" (when missing) and "Authorization" to `request`; returns the
    /// 64-character hex signature. With a refused secret key: adds nothing and returns "".
    const std::string createSignature(RequestParams* request);

    /// The canonical request: `method`, the canonical URI, the canonical query string, the
    /// canonical headers, `signedHeaders` and the payload's hex SHA-256, one per line.
    const std::string getCanonicalRequest(std::string signedHeaders, std::string method,
                                          std::string uri, std::string queryParams,
                                          const std::set<Header>* headers, std::string payload);
    /// The path URI-encoded (each segment; "/" stays) and ending in "/"; "/" for an empty path.
    const std::string getCanonicalURI(std::string& uri);
    /// The query "a=1&b=2" as the canonical query string: each name and value decoded and encoded
    /// again (so that either form gives one result), sorted by name and then value, joined with
    /// "&".
    const std::string getCanonicalQueryString(std::string& queryParams);
    /// The same from names and their values, already encoded: each name's values sorted.
    const std::string getCanonicalQueryString(
        std::map<std::string, std::vector<std::string>>& queryParams);
    /// The same from one value per name, taken as they are (encoded by the caller).
    const std::string getCanonicalQueryString(std::map<std::string, std::string>& queryParams);
    /// Each header as "lower-cased-name:value" (spaces trimmed from the value), one per line and
    /// each line ending in a newline, in the set's order.
    const std::string getCanonicalHeaders(const std::set<Header>* headers);
    /// The lower-cased header names joined with ";", in the set's order.
    const std::string getSignedHeaders(const std::set<Header>* headers);
    /// SHA-256 of `payload` as 64 lower-case hex digits.
    const std::string getHexHash(std::string& payload);
    /// The string to sign: `algorithm`, `datetime` and the canonical request's hex SHA-256, one per
    /// line.
    const std::string getStringToSign(std::string algorithm, std::string datetime,
                                      std::string canonicalRequest);
    /// HMAC-SHA256 keyed with `signingKey` up to its terminating zero, over all of `stringToSign`.
    const std::string getSignature(const char* signingKey, const std::string& stringToSign);

  private:
    bool refused() const;

    std::string canonicalRequestOf(const std::string& signedHeaders, const std::string& method,
                                   std::string uri, std::string queryParams,
                                   const std::set<Header>* headers, const std::string& payload);

    std::string mAppKey;
    std::string mAppSecret;
    std::unique_ptr<Hasher> hasher;
};
