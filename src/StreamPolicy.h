#pragma once

// Internal: the continuity policy of one stream (RAsrClient::setContinuity) as the client runs
// it: holding, sending and replaying audio, ending the stream, and rebuilding with back-off,
// from the application's calls and from the stream's own turns (RepairScheduler), which take
// turns under Continuity::mutex. The state it keeps is continuity/Continuity.h; what it drives is
// the client's transport, reached through StreamSide. Without the policy none of this exists and
// the client drops what it cannot send.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/Credentials.h>
#include <vessik/speech/RAsrEvent.h>

#include "continuity/Continuity.h"

namespace com {
namespace vessik {
namespace speech {

class RAsrRuntime;
class WebSocketClient;

namespace internal {

class StartPolicy;

// What the policy uses of the client that holds it. The references are the client's own members,
// which outlive the policy; the functions call back into the client.
struct StreamSide {
    const std::string& key;
    StartPolicy& start;
    const CallBackFunction& handler;
    const CredentialsProvider& credentials;
    const std::shared_ptr<RAsrRuntime>& runtime;
    // The transport now (null while a turn replaces a broken one).
    std::function<WebSocketClient*()> transport;
    // START for the recognition due, as the client's own writes send it.
    std::function<void()> sendStart;
    // The client's rebuild: a fresh transport launched with its credentials.
    std::function<void()> rebuild;
    // The transport taken out of the client, to be destroyed outside every lock.
    std::function<std::unique_ptr<WebSocketClient>()> release;
};

class StreamPolicy {
  public:
    StreamPolicy(StreamSide side, const ContinuityOptions& options, const std::string& audioFormat);

    /// Every new transport, the first included: the policy's view of its replies and status.
    void prepare(WebSocketClient& next, const ContinuityOptions& options);
    /// Credentials a turn fetched for the rebuild it makes; null otherwise.
    std::unique_ptr<Credentials> takePrefetched();

    /// The application's calls with the policy on: writeAudio, send_end, close.
    void continuousWrite(const void* payload, size_t len);
    void endHeld();
    void finishHeld();
    /// A cancelled stream is not rebuilt or fed by the policy's own turns.
    void stopStreaming() { mState.streaming = false; }
    // Under the lock: an attempt the system refused a thread for failed as one that never opened
    // does, and the next waits out the back-off.
    void backOffRefused();
    /// No turn after this returns (one under way is waited for).
    void stopTurns() { mState.stopTurns(); }

    /// Held by the client's calls that take turns with the policy's own.
    std::recursive_mutex& mutex() { return mState.mutex; }
    ContinuityStats stats();
    std::function<std::optional<int64_t>()> streamOrigin() const { return mState.streamOrigin(); }

  private:
    WebSocketClient* transport() const { return mSide.transport(); }
    void pump();
    void pumpUsable(int status);
    void pumpEnded();
    void openHeld(int status);
    void sendHeld();
    void sendPieces();
    void rebuildHeld();
    void reportGiveUp();
    bool finishLook(bool& unreachable);
    std::shared_ptr<void> repairTurn();
    std::shared_ptr<void> rebuildFromTurn();
    std::shared_ptr<void> lookAtTransport();

    StreamSide mSide;
    Continuity mState;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
