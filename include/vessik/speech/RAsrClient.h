#pragma once

/// @file
/// Real-time streaming recognition: one stream, its connection, audio and automatic repair.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/Credentials.h>
#include <vessik/speech/Export.h>
#include <vessik/speech/RAsrEvent.h>

namespace com {
namespace vessik {
namespace speech {

class WebSocketClient;
class RAsrRuntime;
namespace internal {
class StartPolicy;
class StreamPolicy;
}  // namespace internal

/// Selects the last path segment of the recognition endpoint.
enum STREAM_MODE : uint32_t {
    _SHORT = 0,     ///< "short-stream" (also for any value not listed)
    _CONTINUE = 1,  ///< "continue-stream"
    _SENTENCE = 2,  ///< "sentence-stream"
};

/// One real-time recognition stream: credentials, endpoint, settings, the connection, audio and
/// its automatic repair. Used by one application thread at a time; events arrive on the
/// connection's worker thread through the callback.
///
/// Typical use: init, setConfig, setMessageHandler, start (token) or startAKSK (keys), then
/// writeAudio per captured piece, send_end, close, destructor. close and the destructor join the
/// connection's worker thread and are meant to be called from the application's thread.
class VESSIK_SPEECH_API RAsrClient {
  public:
    /// `key` is the application's name for this stream: it appears in every log line.
    explicit RAsrClient(const std::string& key);
    /// Closes the connection at once (no wait for final results) and joins its thread.
    ~RAsrClient();

    /// Stores the credentials of the chosen mode and composes the endpoint
    /// serviceHost + "/v1/" + projectId + "/rasr/" + the stream mode's segment. False when the
    /// chosen mode's credentials are empty.
    bool init(const std::string& ak, const std::string& sk, bool use_aksk,
              const std::string& userToken, const std::string& projectId,
              const std::string& serviceHost, STREAM_MODE streamMode);

    /// Composes the recognition settings sent with every START command. "DEFAULT" selects the
    /// default for addPunc ("no"), vadHead (10000), vadTail (500), maxSeconds (30) and
    /// interimResults ("no"). vadHead, vadTail and maxSeconds go into the JSON as numbers, so
    /// each must be "DEFAULT" or an integer in JSON's form (optional "-", digits, no leading
    /// zero, no fraction or exponent); anything else refuses the whole call: false, an error in
    /// the log, and the previous settings stay. True otherwise.
    bool setConfig(const std::string& audioFormat, const std::string& property,
                   const std::string& addPunc, const std::string& vadHead,
                   const std::string& vadTail, const std::string& maxSeconds,
                   const std::string& interimResults);

    /// The callback for the events of the connections created from now on.
    void setMessageHandler(CallBackFunction func);

    /// PEM bundle of trusted roots that the connections verify the service against, instead of
    /// the platform's default authorities; empty means the defaults. Kept across rebuilds.
    void setCaFile(const std::string& path);

    /// The HTTP proxy the connections go through, "http://[user:password@]host[:port]", or empty
    /// for direct connections (the default). Without a call no proxy is used, whatever the
    /// environment says: the library reads no environment variable. Kept across rebuilds; takes
    /// effect for the next connection. False, and the setting unchanged, for a malformed URL.
    /// A proxy that refuses the tunnel gives the fail event. The credentials are never logged.
    bool setProxy(const std::string& url);
    /// Puts the connections created from now on (rebuilds included) on `runtime`'s shared loop
    /// and threads instead of a worker thread each; null goes back to that default. The client
    /// keeps the runtime's loop alive while it has a connection on it.
    void setRuntime(std::shared_ptr<RAsrRuntime> runtime);

    /// Launches a connection authenticated by the identity token. True when it is under way.
    /// False, with an error in the log, when setConfig has not succeeded yet: the service needs
    /// the audio format, and no default could be right for every application's audio.
    bool start();
    /// Launches a connection whose handshake is signed with the access and secret keys. Needs
    /// the settings as start does.
    bool startAKSK();

    ///@{
    /// Sends one piece of audio as one binary message when the connection is usable; otherwise
    /// drops it and repairs the connection. The bytes may be reused as soon as it returns.
    /// Never blocks: a piece that finds the send queue full (see getQueuedBytes) is dropped,
    /// reported once per episode in the log. An empty piece sends no message, but opens the
    /// recognition (START) and repairs the connection like any other.
    void writeAudio(const void* payload, size_t len);
    void writeAudio(unsigned char* data, int len);
    void writeAudio(const std::string& msg);
    ///@}

    /// Sends the END command; the server then ends the recognition with its final results.
    void send_end();
    /// Waits (at most 20 s) for the recognition to end, then closes the connection. Returns at
    /// once when nothing is running (no recognition was opened, or it has ended).
    void close();
    /// Abandons the stream now (the user pressed cancel, the call hung up): the service is told
    /// to drop the recognition, the connection closes and the close event arrives before this
    /// returns, within tens of milliseconds (see WebSocketClient::cancel). The client is then
    /// ready for a new start. Any thread may call it, also while the thread that drives the
    /// client is in writeAudio or close (which then returns at once), but not during the
    /// destructor. A write that meets the closed connection rebuilds it, as after close: stop
    /// writing first when the stream is to stay closed. From within the callback it starts the
    /// close and returns.
    void cancel();

    /// Audio and commands written but not yet gone to the network, in bytes (0 without a
    /// connection). An application that produces audio faster than real time paces on this.
    size_t getQueuedBytes();
    /// The send queue's bound for the connections created from now on: 4 MiB unless set, and
    /// 0 restores that.
    void setMaxQueuedBytes(size_t bytes);

    /// The key given to the constructor: the stream's name in the log.
    std::string getClientKey();

    /// Opt-in: keep the audio instead of dropping it (see the continuity guide). Pieces written
    /// while the connection opens, is rebuilt, or waits for START's acknowledgement are held
    /// (bounded) and sent in order once it is usable; after a loss the audio that no final result
    /// covered yet is sent again into the new recognition; failing rebuilds are spaced out and
    /// made by the client itself, without waiting for the next write; close after send_end waits
    /// (at most 20 s) until the held audio is sent and the recognition has ended, repairing on the
    /// way. Call before start or startAKSK; kept across rebuilds. With it, call the client from
    /// the application's thread, not from the message handler (the policy's own rebuilds take
    /// turns with those calls). False, with an error logged and the setting unchanged, for
    /// options continuityOptionsProblem refuses.
    bool setContinuity(const ContinuityOptions& options);
    /// What the policy did so far; all zero without it.
    ContinuityStats getContinuityStats();
    /// Asked before every connection attempt, the first included; its answer replaces the stored
    /// credentials. Empty: the credentials given to init are used throughout. It may be asked on
    /// a thread of the library's, and must not destroy the client. Destroying the client waits
    /// half a second at most for a call under way; one that takes longer ends on its own, with
    /// its own copy of the provider, so whatever that captures must outlive the call.
    void setCredentialsProvider(CredentialsProvider provider);

  private:
    RAsrClient(const RAsrClient&);
    RAsrClient& operator=(const RAsrClient&);

    bool reconnect();
    void SendConfig();
    // The steps start and startAKSK share: a fresh transport, then the launch's outcome.
    bool newTransport();
    bool launched(bool ok);
    bool threadRefused();
    bool launchSigned();
    // Where the recognition under way began on the stream's clock, for the events' offsets.
    std::function<std::optional<int64_t>()> streamOrigin() const;
    // Puts `next` in the old transport's place, which is destroyed after the swap (outside the
    // lock, so that a cancel from its callback cannot deadlock with the join).
    void replaceTransport(WebSocketClient* next);
    // Every new transport: fresh credentials, and the continuity policy (src/StreamPolicy.h),
    // made with the first.
    void prepareConnection();
    void startPolicy();
    // Held by the calls that take turns with the policy's own (none without the policy).
    std::unique_lock<std::recursive_mutex> policyTurn();

    CallBackFunction mMessageHandler;
    std::unique_ptr<WebSocketClient> mClient;
    // Taken by cancel, which may come from another thread, and by every change of mClient.
    std::mutex mTransportMutex;
    std::string mKey;
    std::string mUri;
    std::string mConfig;
    std::string mToken;
    std::string mAk;
    std::string mSk;
    std::string mProjectId;
    std::string mServiceHost;
    bool mUse_AkSk;
    STREAM_MODE mStreamMode;
    // When the START command goes out: the rules, and what they need to remember about the
    // current connection (src/protocol/StartPolicy.h).
    std::unique_ptr<internal::StartPolicy> mStart;
    std::string mCaFile;
    size_t mMaxQueuedBytes;
    std::string mProxy;
    std::shared_ptr<RAsrRuntime> mRuntime;
    std::string mAudioFormat;
    std::unique_ptr<ContinuityOptions> mContinuityOptions;
    std::unique_ptr<internal::StreamPolicy> mPolicy;
    CredentialsProvider mCredentials;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
