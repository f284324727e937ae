#pragma once

/// @file
/// An identity token that stays fresh: fetched once, handed out from a cache, and fetched again
/// before it expires, so that a long stream's rebuilds always present a valid one.

#include <functional>
#include <memory>
#include <string>

#include <vessik/speech/Credentials.h>
#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// Caches an identity token (the password method of RAsrHttpClient::getUserToken, scoped to a
/// project) and fetches a new one once half its lifetime has passed. The lifetime
/// is read from the identity reply ("expires_at", counted from "issued_at" when present, so that
/// a clock difference with the service does not matter, and taken as two days at most). Times
/// are read as RFC 3339: "Z" or an offset such as "+05:30" or "-0800", fraction optional. A reply
/// without "expires_at" is taken to give the lifetime set with setFallbackLifetimeSeconds (3600
/// unless set); one whose "expires_at" cannot be read gives its token that lifetime but 5 minutes
/// at most (logged once per source); a token the reply says has already expired is not handed
/// out. After a failed fetch the next waits one second, doubling up to a minute: until then
/// token() answers from the cache (or ""), without asking the identity service. Thread-safe; a
/// fetch runs on the calling thread and blocks it, for 30 seconds at most unless set otherwise
/// with setFetchTimeoutMs (RAsrHttpClient's other bounds apply). The password stays in memory
/// for the refreshes and never reaches the log.
class VESSIK_SPEECH_API TokenSource {
  public:
    /// Tokens from the identity service's token URI `tokenUri` (".../v3/auth/tokens"), password
    /// method, for `userName` of `domainName`, scoped to `project`. Fetches nothing yet.
    TokenSource(const std::string& tokenUri, const std::string& userName,
                const std::string& password, const std::string& domainName,
                const std::string& project);
    ~TokenSource();
    TokenSource(const TokenSource&) = delete;
    TokenSource& operator=(const TokenSource&) = delete;

    /// Trusted roots for the identity service, as RAsrHttpClient::setCaFile.
    void setCaFile(const std::string& path);
    /// Time limit of each later fetch, connecting included, in milliseconds (default 30000): an
    /// identity service that trickles its reply cannot hold a stream's rebuild, or the caller,
    /// longer. 0 or less restores the default.
    void setFetchTimeoutMs(long milliseconds);
    /// The lifetime assumed for a token whose reply gave no expiry.
    void setFallbackLifetimeSeconds(int seconds);

    /// The cached token, fetched first when there is none or it is due for a refresh. When a
    /// refresh fails the cached token is returned while it has not expired; "" otherwise.
    std::string token();
    /// Forgets the cached token (e.g. after the service refused it): the next call fetches
    /// (once the wait after a failed fetch, if any, is over).
    void invalidate();

    /// A provider for RAsrClient::setCredentialsProvider that hands out token(). It shares this
    /// source's cache and stays valid after the source is destroyed.
    CredentialsProvider provider();

  private:
    struct Impl;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
