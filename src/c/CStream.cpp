/*
 * Runs one recognition stream for the C interface, on top of a client that reports through events.
 * Calls go to the client under mClientMutex; its events come back through deliver, which updates
 * the launch flags and then queues the event or hands it to the callback, under mEventsMutex.
 * Where both locks are needed, mClientMutex is taken first. A stream needs init, then its
 * configuration, then start; waitReady then blocks until the service acknowledges, and nextEvent
 * takes the queued events. After close it cannot be started again.
 */
#include "c/CStream.h"

#include <algorithm>
#include <chrono>

#include <vessik/speech/StringUtil.h>

#include "c/CApiErrors.h"
#include "common/SecretMask.h"
#include "common/ThreadStart.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// How long waitReady lets one empty write wait for the acknowledgement before it asks again: the
// open event comes a moment before the connection counts as usable, and a write in that moment
// is dropped, START included.
constexpr int kReadyRetryMs = 20;

// A value that is neither of the two named modes falls back to _SHORT and is not reported.
STREAM_MODE modeOf(int mode) {
    switch (mode) {
        case RASR_MODE_CONTINUE:
            return _CONTINUE;
        case RASR_MODE_SENTENCE:
            return _SENTENCE;
        default:
            return _SHORT;
    }
}

}  // namespace

CStream::CStream(const std::string& key) : mClient(key) {
    // The handler keeps `this`, so the object must stay at its address for as long as the client
    // can deliver events.
    mClient.setMessageHandler([this](RAsrEvent* event) { deliver(event); });
}

CStream::~CStream() = default;

rasr_status CStream::init(const std::string& ak, const std::string& sk, bool useKeys,
                          const std::string& token, const std::string& project,
                          const std::string& host, int mode) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (rasr_status s = refuseWhenClosed()) return s;
    if (!mClient.init(ak, sk, useKeys, token, project, host, modeOf(mode))) {
        return fail(RASR_ERR_INVALID_ARGUMENT,
                    useKeys ? "empty access key or secret key" : "empty token");
    }
    mInitialised = true;
    // start uses this to choose between startAKSK and the token start, so it has to match the
    // credentials given last.
    mUseKeys = useKeys;
    // mSecrets belongs to the events lock because launchFailure reads it while waitReady holds
    // that lock.
    std::lock_guard<std::mutex> events(mEventsMutex);
    mSecrets = {token, sk};
    return RASR_OK;
}

// The array reference makes the compiler insist on exactly seven strings; their order is that of
// the client's setConfig parameters.
rasr_status CStream::setConfig(const std::string (&s)[7]) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!mClient.setConfig(s[0], s[1], s[2], s[3], s[4], s[5], s[6])) {
        return fail(RASR_ERR_INVALID_ARGUMENT,
                    "vad_head, vad_tail and max_seconds must be DEFAULT or an integer");
    }
    return RASR_OK;
}

rasr_status CStream::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    mClient.setCaFile(path);
    return RASR_OK;
}

rasr_status CStream::setProxy(const std::string& url) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!mClient.setProxy(url)) return refuseProxyUrl(url);
    return RASR_OK;
}

rasr_status CStream::setRuntime(std::shared_ptr<RAsrRuntime> runtime) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    mClient.setRuntime(std::move(runtime));
    return RASR_OK;
}

rasr_status CStream::setMaxQueuedBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    mClient.setMaxQueuedBytes(bytes);
    return RASR_OK;
}

rasr_status CStream::setContinuity(const ContinuityOptions& options) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (rasr_status s = refuseWhenClosed()) return s;
    // The client applies the policy when it builds the connection: a later call would leave
    // the running one without it.
    if (mLaunched) return fail(RASR_ERR_STATE, "set the continuity before starting the stream");
    mClient.setContinuity(options);
    return RASR_OK;
}

ContinuityStats CStream::continuityStats() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    return mClient.getContinuityStats();
}

rasr_status CStream::setCredentialsProvider(CredentialsProvider provider) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    // An empty provider is passed on as null, which clears an earlier one; wrapping it would give
    // the client a function that throws when called.
    if (!provider) {
        mClient.setCredentialsProvider(nullptr);
        return RASR_OK;
    }
    // What it hands out is masked like what init was given: a refusal may echo it. The client
    // (a member after the lists) waits for a provider still running before it goes.
    mClient.setCredentialsProvider([this, provider = std::move(provider)] {
        Credentials c = provider();
        // Recorded before the client gets the credentials, so that they are already on the list
        // when a reply could echo them.
        noteFetchedSecrets(c);
        return c;
    });
    return RASR_OK;
}

// The last few only: a refusal is of the latest connections, and the list stays bounded however
// long the stream runs.
void CStream::noteFetchedSecrets(const Credentials& c) {
    std::lock_guard<std::mutex> events(mEventsMutex);
    for (const std::string* secret : {&c.token, &c.secretKey}) {
        // An empty string has nothing to mask. A known one is skipped so that a provider returning
        // the same token each time does not push the others off the list.
        if (secret->empty() || std::find(mFetchedSecrets.begin(), mFetchedSecrets.end(), *secret) !=
                                   mFetchedSecrets.end()) {
            continue;
        }
        mFetchedSecrets.push_back(*secret);
        if (mFetchedSecrets.size() > kFetchedSecretsKept) mFetchedSecrets.pop_front();
    }
}

// Callback and user pointer change under one lock, so deliver cannot see a new one paired with an
// old one. Events already queued stay there for nextEvent.
rasr_status CStream::setCallback(rasr_event_callback callback, void* user) {
    std::lock_guard<std::mutex> lock(mEventsMutex);
    mCallback = callback;
    mUser = user;
    return RASR_OK;
}

rasr_status CStream::start() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (rasr_status s = refuseWhenClosed()) return s;
    if (!mInitialised) return fail(RASR_ERR_STATE, "init the stream before starting it");
    {
        std::lock_guard<std::mutex> events(mEventsMutex);
        // Cleared before the launch, because events may arrive from another thread as soon as the
        // client starts; clearing later could erase the new connection's open or failure.
        mOpened = mStarted = mFailed = false;
        mFailureCode.clear();
        mFailureMessage.clear();
        mFailureKind = RASR_FAILURE_NONE;
    }
    mCancelled = false;
    // The result is discarded on purpose: it empties out a refusal left from earlier, so that the
    // call after a failed launch reports only this launch's.
    takeThreadRefusal();
    const bool launched = mUseKeys ? mClient.startAKSK() : mClient.start();
    if (!launched) {
        const std::string refused = takeThreadRefusal();
        if (!refused.empty()) return fail(RASR_ERR_RESOURCE, refused);
        return fail(RASR_ERR_STATE,
                    "the connection was not launched: set the configuration first (see run.log)");
    }
    mLaunched = true;
    return RASR_OK;
}

// Needs `lock` held on mEventsMutex. A negative timeout waits without bound. The callers ignore
// the result and look at the flags again, since several reasons can end one wait.
template <typename Done>
bool CStream::waitEvents(std::unique_lock<std::mutex>& lock, int timeoutMs, const Done& done) {
    if (timeoutMs < 0) {
        mEvents.wait(lock, done);
        return true;
    }
    return mEvents.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

rasr_status CStream::waitReady(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Time left until one fixed deadline, so that repeated waits do not add up to more than the
    // caller allowed: -1 for no bound, otherwise whole milliseconds, never below 0.
    auto left = [&] {
        if (timeoutMs < 0) return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    };
    std::unique_lock<std::mutex> lock(mEventsMutex);
    for (;;) {
        // Once mOpened is set this returns at once, so later rounds of the loop go straight on to
        // the next empty write.
        waitEvents(lock, left(),
                   [this] { return mOpened || mFailed || mQueueClosed || mInterrupted; });
        if (mInterrupted) return fail(RASR_ERR_CLOSED, "the stream was interrupted");
        // Tested before the failure, so a stream that was acknowledged counts as ready.
        if (mStarted) return RASR_OK;
        if (mFailed) return launchFailure();
        if (mQueueClosed) return fail(RASR_ERR_STATE, "the stream is closed");
        // Reached with no failure: either the wait ran out before the open event, or the
        // connection opened but the acknowledgement did not come in time.
        if (!mOpened || left() == 0) return fail(RASR_ERR_TIMEOUT, "the connection did not open");
        // Open: an empty piece sends START once the connection counts as usable.
        lock.unlock();
        // write takes mClientMutex, and init and start take mEventsMutex while holding that one.
        // Keeping the events lock across this call would reverse the order and could deadlock.
        rasr_status s = write(nullptr, 0);
        lock.lock();
        if (s != RASR_OK) return s;
        // Waits the shorter of the retry step and the time left: with 15 ms left it waits 15, with
        // 300 left it waits 20, and without a bound it also waits 20.
        const int wait = left() < 0 ? kReadyRetryMs : std::min(left(), kReadyRetryMs);
        waitEvents(lock, wait,
                   [this] { return mStarted || mFailed || mQueueClosed || mInterrupted; });
        if (mStarted) return RASR_OK;
    }
}

// The caller must hold mEventsMutex. The most specific reason wins: a service error code first,
// then the kind of connection failure, and last a plain RASR_ERR_CONNECT when nothing more is
// known.
rasr_status CStream::launchFailure() const {
    if (!mFailureCode.empty()) {
        std::vector<std::string> secrets = mSecrets;
        secrets.insert(secrets.end(), mFetchedSecrets.begin(), mFetchedSecrets.end());
        // Masked before the cut, which could split an echoed secret and show its start.
        return fail(RASR_ERR_SERVICE,
                    StringUtil::cutForMessage(internal::maskSecrets(mFailureMessage, secrets)), 0,
                    internal::maskSecrets(mFailureCode, secrets));
    }
    if (mFailureKind == RASR_FAILURE_NONE) {
        return fail(RASR_ERR_CONNECT, "the connection failed (see run.log)");
    }
    const bool refused = mFailureKind == RASR_FAILURE_HTTP_REFUSED;
    // A 401 or 403 blames the credentials only if the server refused over HTTP; a 503 refusal
    // stays RASR_ERR_CONNECT with its status attached.
    const bool credentials = refused && (mFailureHttpStatus == 401 || mFailureHttpStatus == 403);
    const rasr_status s =
        fail(credentials ? RASR_ERR_AUTH : RASR_ERR_CONNECT,
             StringUtil::cutForMessage(mFailureText), mFailureHttpStatus, mFailureServiceCode);
    // fail has no parameter for the kind, so it is put into this thread's failure record
    // separately.
    threadFailure().failureKind = mFailureKind;
    return s;
}

rasr_status CStream::write(const void* data, size_t length) {
    if (data == nullptr && length > 0) return fail(RASR_ERR_INVALID_ARGUMENT, "no audio");
    // Gives the client a valid address for an empty piece, so that waitReady can call
    // write(nullptr, 0).
    static const char nothing = 0;
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (rasr_status s = refuseWhenClosed()) return s;
    if (!mLaunched) return fail(RASR_ERR_STATE, "start the stream before writing");
    if (mCancelled) return fail(RASR_ERR_STATE, "the stream was cancelled: start it again");
    mClient.writeAudio(data != nullptr ? data : &nothing, length);
    return RASR_OK;
}

rasr_status CStream::end() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (rasr_status s = refuseWhenClosed()) return s;
    if (!mLaunched) return fail(RASR_ERR_STATE, "start the stream before ending it");
    if (mCancelled) return fail(RASR_ERR_STATE, "the stream was cancelled: start it again");
    mClient.send_end();
    return RASR_OK;
}

rasr_status CStream::close() {
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        // A second close skips the client but still wakes the waiters, and a stream that was never
        // launched has no connection to close.
        if (!mClosed) {
            mClosed = true;
            if (mLaunched) mClient.close();
        }
    }
    // Marked only after the client's close has returned, so the final results that arrive during
    // it are queued first. deliver needs just the events lock, so it is not held up by
    // mClientMutex meanwhile.
    std::lock_guard<std::mutex> events(mEventsMutex);
    mQueueClosed = true;
    mEvents.notify_all();
    return RASR_OK;
}

rasr_status CStream::cancel() {
    // Not under mClientMutex: a close waiting for final results holds it, and the cancel is what
    // cuts that wait short. RAsrClient::cancel takes any thread, and does nothing without a
    // connection.
    mCancelled = true;
    // The flag is set before this call, so that deliver marks the resulting close event as closed
    // by the client. write and end refuse from then on, until start clears the flag.
    mClient.cancel();
    return RASR_OK;
}

// Wakes waitReady and nextEvent without touching the connection. start does not clear the flag, so
// both keep returning RASR_ERR_CLOSED.
rasr_status CStream::interrupt() {
    std::lock_guard<std::mutex> events(mEventsMutex);
    mInterrupted = true;
    mEvents.notify_all();
    return RASR_OK;
}

size_t CStream::queuedBytes() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    return mClient.getQueuedBytes();
}

rasr_status CStream::nextEvent(int timeoutMs, rasr_event** out) {
    std::unique_lock<std::mutex> lock(mEventsMutex);
    waitEvents(lock, timeoutMs, [this] { return !mQueue.empty() || mQueueClosed || mInterrupted; });
    // An interrupt comes before queued events, whereas a close comes after them: with two events
    // left at close, two calls return them and the third gets RASR_ERR_CLOSED.
    if (mInterrupted) return fail(RASR_ERR_CLOSED, "the stream was interrupted");
    // Ownership passes to the caller with release. *out is written only in this case.
    if (!mQueue.empty()) {
        *out = mQueue.front().release();
        mQueue.pop_front();
        return RASR_OK;
    }
    if (mQueueClosed) return fail(RASR_ERR_CLOSED, "the stream is closed");
    return fail(RASR_ERR_TIMEOUT, "no event yet");
}

size_t CStream::droppedEvents() {
    std::lock_guard<std::mutex> lock(mEventsMutex);
    return mDropped;
}

// Runs under mEventsMutex, held by deliver, and turns events into the flags that waitReady waits
// for.
void CStream::note(const rasr_event& event) {
    if (event.type == RASR_EVENT_CONNECTION_OPEN) mOpened = true;
    // A sentence start of the status kind is the service's acknowledgement; from here on, a loss
    // no longer counts as a failed launch.
    if (event.type == RASR_EVENT_SENTENCE_START && event.reading.kind == RASR_KIND_STATUS) {
        mStarted = true;
    }
    // Before the first acknowledgement, a failure or a close means the launch did not work out;
    // an empty write in waitReady would only rebuild the connection again.
    const bool lost =
        event.type == RASR_EVENT_CONNECTION_CLOSE || event.reading.kind == RASR_KIND_FAILURE;
    // Only the first loss is kept: when a failure is followed by a close, the close finds mFailed
    // set and cannot overwrite the reason with its own empty fields.
    if (lost && !mStarted && !mFailed) {
        mFailed = true;
        mFailureCode = event.reading.errorCode;
        mFailureMessage = event.reading.errorMessage;
        mFailureKind = event.reading.failureKind;
        mFailureHttpStatus = event.reading.failureHttpStatus;
        mFailureServiceCode = event.reading.failureServiceCode;
        mFailureText = event.reading.failureText;
    }
}

void CStream::deliver(RAsrEvent* event) {
    std::unique_ptr<rasr_event> c = toCEvent(event);
    if (c->type == RASR_EVENT_CONNECTION_CLOSE || c->type == RASR_EVENT_CONNECTION_FAIL) {
        // A loss that follows cancel is reported as the client's own doing, even if the event did
        // not say so.
        c->reading.closedByClient = c->reading.closedByClient || mCancelled;
    }
    rasr_event_callback callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(mEventsMutex);
        // Done before the queue limit is looked at, so a dropped event still moves waitReady on.
        note(*c);
        callback = mCallback;
        user = mUser;
        if (callback == nullptr) {
            // A full queue keeps the older events; the new one is counted and freed when `c` goes
            // out of scope.
            if (mQueue.size() < kMaxQueuedEvents) {
                mQueue.push_back(std::move(c));
            } else {
                ++mDropped;
            }
        }
        // Also needed when a callback takes the events, because waitReady waits for the flags and
        // not for the queue.
        mEvents.notify_all();
    }
    // Called after the lock is released, so the callback may use functions that take mEventsMutex,
    // such as setCallback. It receives ownership of the event; `c` is still set because only the
    // branch without a callback moves it.
    if (callback != nullptr) callback(c.release(), user);
}

// Reads mClosed without locking, so the caller must hold mClientMutex.
rasr_status CStream::refuseWhenClosed() const {
    return mClosed ? fail(RASR_ERR_STATE, "the stream is closed") : RASR_OK;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
