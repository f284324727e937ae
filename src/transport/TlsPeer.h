#pragma once

// Internal: what one connection's TLS needs beyond the shared context: the name check for the
// host it was asked for, and the session of the previous connection to the same server with the
// same trusted roots, so that a rebuild resumes it instead of running a full handshake.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <vessik/speech/Export.h>

struct ssl_st;
struct ssl_session_st;

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class TlsPeer {
  public:
    /// The peer for `host`:`port` under the roots of `caFile`; connections to the same one share
    /// its session.
    static std::shared_ptr<TlsPeer> forTarget(const std::string& caFile, const std::string& host,
                                              uint16_t port);
    explicit TlsPeer(std::string host);
    ~TlsPeer();

    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    /// Before the handshake: the name check (an IP address is checked as one) and the session
    /// to resume, if there is one. A check that cannot be set up makes the handshake fail rather
    /// than go on unverified.
    void prepare(ssl_st* ssl);
    /// After the handshake: keeps the connection's session for the next one.
    void remember(ssl_st* ssl);

  private:
    const std::string mHost;
    std::mutex mMutex;
    ssl_session_st* mSession = nullptr;
};

/// Handshakes so far in this process that resumed a session (for tests and the load tool).
VESSIK_SPEECH_API int64_t tlsResumedHandshakes();

/// Whether handshakes offer the kept session (on unless turned off). Off, every handshake is a
/// full one; only the load tool turns it off, to show what resumption saves.
VESSIK_SPEECH_API void setSessionResumption(bool on);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
