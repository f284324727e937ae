#pragma once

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

    const std::string getCanonicalRequest(std::string signedHeaders, std::string method,
                                          std::string uri, std::string queryParams,
                                          const std::set<Header>* headers, std::string payload);
    const std::string getCanonicalURI(std::string& uri);
    const std::string getCanonicalQueryString(std::string& queryParams);
    const std::string getCanonicalQueryString(
        std::map<std::string, std::vector<std::string>>& queryParams);
    const std::string getCanonicalQueryString(std::map<std::string, std::string>& queryParams);
    const std::string getCanonicalHeaders(const std::set<Header>* headers);
    const std::string getSignedHeaders(const std::set<Header>* headers);
    const std::string getHexHash(std::string& payload);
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
