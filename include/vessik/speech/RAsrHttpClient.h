#pragma once

/// @file
/// Identity tokens and one-shot recognition over HTTPS.

#include <cstddef>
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
/// server that accepts and never answers ends the call within about 40 seconds; and each call as
/// a whole ends at its time limit (10 minutes unless set otherwise, see setCallTimeoutMs), so a
/// reply that trickles in a few bytes a second cannot hold the caller for days.
/// Size bounds (see setReplyLimits): a reply body may hold at most 4 MiB for getUserToken, which
/// keeps only the start of it for the log since the token comes in a header, and at most 16 MiB
/// for getRecog, postJsonWithToken and postJsonWithAKSK; the header lines of one call at most
/// 128 KiB together (libcurl itself refuses a single line over 100 KiB). A timed-out or over-long
/// transfer is a failed transfer like any other: one error line in the log names the bound.
///
/// Failures are reported by the log ("run.log") and by the results: the transport operations leave
/// the status untouched, the others return an empty string. No token, password or secret key is
/// ever written to the log; a long value from the peer is cut to its first 200 bytes there.
class VESSIK_SPEECH_API RAsrHttpClient {
  public:
    /// Initialises libcurl's global state; the destructor releases it.
    RAsrHttpClient();
    ~RAsrHttpClient();

    /// Trusted roots for this client's transfers: a PEM file of CA certificates that replaces the
    /// platform's default bundle. Empty (the default) goes back to libcurl's default bundle.
    void setCaFile(const std::string& path);

    /// The HTTP proxy of this client's later transfers, "http://[user:password@]host[:port]", or
    /// empty for direct transfers (the default). Every transfer tunnels through it with CONNECT,
    /// whatever the service URL's host. Without a call no proxy is used: the proxy variables of
    /// the environment (https_proxy, no_proxy and the others) are ignored, as by the streaming
    /// client. False, and the setting unchanged, for a malformed URL. The credentials are never
    /// logged.
    bool setProxy(const std::string& url);

    /// Size bounds of this client's later calls, in bytes: the reply body of getUserToken
    /// (default 4 MiB: an identity reply with a full service catalogue stays far below it, and
    /// only its first 200 bytes are kept, for the log), the reply body of getRecog,
    /// postJsonWithToken and postJsonWithAKSK (default 16 MiB, far above any transcript: the
    /// bound is what a broken or hostile peer can make the caller hold), and all reply header
    /// lines of one call together (default 128 KiB: a large identity token fits many times over).
    /// Each bound counts the bytes of one call only. 0 restores that bound's default.
    void setReplyLimits(size_t identityBodyBytes, size_t recognitionBodyBytes, size_t headerBytes);

    /// Time limit of each of this client's later calls, from its start to its end, connecting and
    /// uploading included, in milliseconds. Default 600000 (10 minutes): room to upload a request
    /// of 10 MB over a 160 kbit/s uplink (about 8 minutes) and wait for its transcript. 0 or less
    /// restores the default.
    void setCallTimeoutMs(long milliseconds);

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
    /// service's token URL `uri`; returns the reply's "X-Subject-Token" value, or "" on failure
    /// (a transfer that failed part-way included, even when the token header had come).
    std::string getUserToken(const std::string& uri, const std::string& userName,
                             const std::string& password, const std::string& domainName,
                             const std::string& project);

    /// One-shot recognition with an identity token (may be empty: then no credentials are sent).
    /// `content` goes out byte for byte. Returns result.text after status 200, "error_code
    /// error_msg" after another status, or "" when the transfer failed or the reply is not JSON of
    /// that shape.
    std::string getRecog(const std::string& uri, const std::string& token,
                         const std::string& content);

    /// One-shot recognition with a request description signed by the caller over `content`.
    /// Returns result.data after status 200, otherwise as the token overload.
    std::string getRecog(const std::string& uri, RequestParams* request,
                         const std::string& content);

  private:
    RAsrHttpClient(const RAsrHttpClient&);
    RAsrHttpClient& operator=(const RAsrHttpClient&);

    struct Settings {
        std::string caFile;
        size_t identityBodyBytes;
        size_t recognitionBodyBytes;
        size_t headerBytes;
        long timeoutMs;
        std::string proxy;
    };
    Settings settings() const;

    mutable std::mutex mSettingsMutex;
    std::string mCaFile;
    size_t mIdentityBodyBytes;
    size_t mRecognitionBodyBytes;
    size_t mHeaderBytes;
    long mTimeoutMs;
    std::string mProxy;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
