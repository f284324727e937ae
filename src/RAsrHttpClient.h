#pragma once

#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <vessik/speech/Export.h>
#include <vessik/speech/RequestParams.h>

namespace com {
namespace vessik {
namespace speech {

/// Client for the service's request/reply HTTP interface: JSON POSTs over HTTPS, the identity
/// token request and one-shot recognition. Every operation runs one blocking transfer on the
/// caller's thread, with a transfer handle of its own; several may run at once, on one client or
/// on several.
///
/// Transfers always verify the server's certificate and host name, require TLS 1.0 or later (the
/// system OpenSSL policy may raise that floor), speak only http and https, and follow no redirect.
/// Time bounds: connecting, TLS handshake included, may take at most 10 seconds; once connected, a
/// transfer is abandoned when fewer than 1 byte per second moved (either way) for 30 seconds, so a
/// server that accepts and never answers ends the call within about 40 seconds, while a slow but
/// moving upload of a long clip is never cut off. A timed-out transfer is a failed transfer like
/// any other.
///
/// Failures are reported by the log ("run.log") and by the results: the transport operations leave
/// the status untouched, the others return an empty string. No token, password or secret key is
/// ever written to the log.
class VESSIK_SPEECH_API RAsrHttpClient {
  public:
    /// Initialises libcurl's global state; the destructor releases it.
    RAsrHttpClient();
    ~RAsrHttpClient();

    /// Trusted roots for this client's transfers: a PEM file of CA certificates that replaces the
    /// platform's default bundle. Empty (the default) goes back to libcurl's default bundle.
    void setCaFile(const std::string& path);

    /// POSTs `content` to `url` with "Content-Type: application/json" and, when `token` is not
    /// empty, "X-Auth-Token". The reply body is appended to `responseBody`; every reply header line
    /// lands in `responseHeaders` (lower-cased name up to the first colon -> trimmed value; a line
    /// without a colon, such as the status line, is kept whole with the value "ERROR header"; the
    /// last of equal names wins). `httpCode` is written only when the transfer completed. None of
    /// the outputs is cleared first.
    void postJsonWithToken(const std::string& url, const std::string& content,
                           const std::string& token, std::stringstream& responseBody,
                           std::map<std::string, std::string>& responseHeaders, long& httpCode);

    /// As postJsonWithToken, but the request carries exactly the headers of `request`, which the
    /// caller has signed for this POST with the same payload as `content`. Adds "Content-type:
    /// application/json" to `request` first unless it already holds a content type (that header is
    /// unsigned unless the caller put it in before signing). The description's "Host" goes out in
    /// place of libcurl's own, so the service sees the Host that was signed, in whatever form;
    /// libcurl's own would leave out the scheme's default port and keep an IPv6 literal's brackets.
    void postJsonWithAKSK(const std::string& url, const std::string& content,
                          RequestParams* request, std::stringstream& responseBody,
                          std::map<std::string, std::string>& responseHeaders, long& httpCode);

    /// Requests an identity token (password method, scoped to `project` by name) from the identity
    /// service's token URL `uri`; returns the reply's "X-Subject-Token" value, or "" on failure.
    std::string getUserToken(const std::string& uri, const std::string& userName,
                             const std::string& password, const std::string& domainName,
                             const std::string& project);

    /// One-shot recognition with an identity token (may be empty: then no credentials are sent).
    /// `content` goes out byte for byte. Returns result.text after status 200, "error_code
    /// error_msg" after another status, or "" when the reply is not JSON of that shape.
    std::string getRecog(const std::string& uri, const std::string& token,
                         const std::string& content);

    /// One-shot recognition with a request description signed by the caller over `content`.
    /// Returns result.data after status 200, otherwise as the token overload.
    std::string getRecog(const std::string& uri, RequestParams* request,
                         const std::string& content);

  private:
    RAsrHttpClient(const RAsrHttpClient&);
    RAsrHttpClient& operator=(const RAsrHttpClient&);

    std::string caFile() const;

    mutable std::mutex mCaMutex;
    std::string mCaFile;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
