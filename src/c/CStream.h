#pragma once

// Internal: what stands behind a rasr_stream handle. An RAsrClient, a lock that lets any thread
// call it (RAsrClient itself is for one thread at a time), and the events it delivers: passed on
// to the application's C callback, or kept in a bounded queue that rasr_stream_next_event reads.
// Watching the events also tells when the connection launched last is ready for audio.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/speech_c.h>

#include "c/CEvent.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class CStream {
  public:
    /// Events the queue holds at most; those that find it full are dropped and counted.
    static constexpr size_t kMaxQueuedEvents = 65536;

    explicit CStream(const std::string& key);
    ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    rasr_status init(const std::string& ak, const std::string& sk, bool useKeys,
                     const std::string& token, const std::string& project, const std::string& host,
                     int mode);
    rasr_status setConfig(const std::string (&settings)[7]);
    rasr_status setCaFile(const std::string& path);
    rasr_status setProxy(const std::string& url);
    rasr_status setRuntime(std::shared_ptr<RAsrRuntime> runtime);
    rasr_status setMaxQueuedBytes(size_t bytes);
    rasr_status setCallback(rasr_event_callback callback, void* user);
    rasr_status setContinuity(const ContinuityOptions& options);
    ContinuityStats continuityStats();
    rasr_status setCredentialsProvider(CredentialsProvider provider);
    rasr_status start();
    rasr_status waitReady(int timeoutMs);
    rasr_status write(const void* data, size_t length);
    rasr_status end();
    rasr_status close();
    rasr_status cancel();
    rasr_status interrupt();
    size_t queuedBytes();
    rasr_status nextEvent(int timeoutMs, rasr_event** out);
    size_t droppedEvents();

  private:
    // On the connection's worker thread.
    void deliver(RAsrEvent* event);
    void note(const rasr_event& event);
    rasr_status refuseWhenClosed() const;
    // Under mEventsMutex: the failure of the launch, as waitReady reports it.
    rasr_status launchFailure() const;
    void noteFetchedSecrets(const Credentials& c);
    // Waits on mEvents until `done` holds or the bound passes; true when it holds.
    template <typename Done>
    bool waitEvents(std::unique_lock<std::mutex>& lock, int timeoutMs, const Done& done);

    // What the worker thread shares with the callers: declared before mClient, whose destruction
    // joins that thread, so that they outlive it.
    std::mutex mEventsMutex;
    std::condition_variable mEvents;
    rasr_event_callback mCallback = nullptr;
    void* mUser = nullptr;
    std::deque<std::unique_ptr<rasr_event>> mQueue;
    size_t mDropped = 0;
    bool mQueueClosed = false;
    bool mInterrupted = false;
    // Of the connection launched last (and its rebuilds): opened, START acknowledged, failed or
    // closed before it opened.
    bool mOpened = false;
    bool mStarted = false;
    bool mFailed = false;
    // What the service said when it refused the launch (an ERROR reply before the first
    // acknowledgement); empty code: the connection itself failed.
    std::string mFailureCode;
    std::string mFailureMessage;
    // The fail event's reason, when the connection itself failed and the event carried one.
    int mFailureKind = RASR_FAILURE_NONE;
    long mFailureHttpStatus = 0;
    std::string mFailureServiceCode;
    std::string mFailureText;
    // The credentials init was given: a service may echo them in its refusal.
    std::vector<std::string> mSecrets;
    // The latest tokens and secret keys the credentials provider handed out, for the same.
    static constexpr size_t kFetchedSecretsKept = 8;
    std::deque<std::string> mFetchedSecrets;

    // Serialises the calls into mClient; never taken on the worker thread.
    std::mutex mClientMutex;
    bool mInitialised = false;
    bool mUseKeys = false;
    bool mLaunched = false;
    bool mClosed = false;
    // Set by cancel (which takes no lock), cleared by start: a write or END after a cancel would
    // rebuild the connection the application just abandoned.
    std::atomic<bool> mCancelled{false};
    RAsrClient mClient;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
