// RAsrClient's side of the continuity policy (setContinuity) and of the credentials provider:
// holding, sending and replaying audio, and rebuilding with back-off, from the application's calls
// and from the stream's own turns (RepairScheduler), which take turns under Continuity::mutex.
// Without the policy none of this runs and the client drops what it cannot send.
#include <vessik/speech/RAsrClient.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <websocketpp/error.hpp>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/WebSocketClient.h>

#include "continuity/Continuity.h"
#include "log/Log.h"
#include "protocol/StartPolicy.h"
#include "protocol/StreamObserver.h"
#include "transport/LoopPool.h"
#include "transport/TransportStatus.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

const char* const kEnd = "{\"command\": \"END\", \"cancel\": false}";

bool usable(int status) {
    return status == RAsrEvent::TYPE_CONNECTION_OPEN || status == RAsrEvent::TYPE_SENTENCESTART;
}

}  // namespace

bool RAsrClient::setContinuity(const ContinuityOptions& options) {
    if (const char* problem = continuityOptionsProblem(options)) {
        RASR_ERROR("Client {} keeps its continuity setting: {}", mKey, problem);
        return false;
    }
    mContinuityOptions.reset(new ContinuityOptions(options));
    // Its turns first: they read mContinuity.
    if (mContinuity) mContinuity->stopTurns();
    mContinuity.reset();
    return true;
}

ContinuityStats RAsrClient::getContinuityStats() {
    if (!mContinuity) return ContinuityStats();
    std::lock_guard<std::recursive_mutex> lock(mContinuity->mutex);
    return mContinuity->stats();
}

void RAsrClient::setCredentialsProvider(CredentialsProvider provider) {
    mCredentials = std::move(provider);
}

// Every new transport: fresh credentials, and the policy's view of its replies.
void RAsrClient::prepareConnection() {
    std::unique_ptr<Credentials> fetched;
    if (mContinuity && mContinuity->prefetched) fetched = std::move(mContinuity->prefetched);
    if (!fetched && mCredentials) fetched.reset(new Credentials(mCredentials()));
    if (fetched) {
        const Credentials& c = *fetched;
        if (c.useAkSk && !c.accessKey.empty() && !c.secretKey.empty()) {
            mUse_AkSk = true;
            mAk = c.accessKey;
            mSk = c.secretKey;
        } else if (!c.useAkSk && !c.token.empty()) {
            mUse_AkSk = false;
            mToken = c.token;
        } else {
            RASR_WARN("Client {} got no credentials from its provider; keeps the previous ones",
                      mKey);
        }
    }
    if (!mContinuityOptions) return;
    // Only the application's start comes here once the policy gave up: it asks to try again.
    if (mContinuity && mContinuity->gaveUp()) mContinuity->resume();
    if (!mContinuity) {
        // First: without its thread there is no policy, and the next start tries again.
        std::shared_ptr<internal::RepairScheduler> scheduler = internal::RepairScheduler::acquire();
        mContinuity.reset(new internal::Continuity(mKey, *mContinuityOptions, mAudioFormat));
        mContinuity->scheduler = std::move(scheduler);
        mContinuity->turn = mContinuity->scheduler->enrol([this] { return repairTurn(); });
    }
    std::weak_ptr<internal::RepairScheduler::Turn> turn = mContinuity->turn;
    mClient->setStatusListener([turn](int) {
        if (auto t = turn.lock()) t->soon();
    });
    mContinuity->attemptStarted();
    mContinuity->ending.sent = false;
    mClient->setReplyListener(mContinuity->replyListener());
    mClient->setDeadPeerDetection(static_cast<int>(mContinuityOptions->pingIntervalMs),
                                  static_cast<int>(mContinuityOptions->pingTimeoutMs));
}

void RAsrClient::continuousWrite(const void* payload, size_t len) {
    std::lock_guard<std::recursive_mutex> lock(mContinuity->mutex);
    if (!mClient && !mContinuity->streaming) {
        RASR_ERROR("Client {} has no connection to write audio on; call start first", mKey);
        return;
    }
    // Audio after send_end opens the next recognition, as without the policy; an empty piece
    // only lets the client carry on with the held audio and END (and repair on the way).
    if (len > 0) {
        mContinuity->ending = internal::Continuity::Ending();
        // Given up: the piece is held (within the bound) for the application's next start.
        if (!mContinuity->gaveUp()) mContinuity->streaming = true;
    }
    mContinuity->append(payload, len);
    // No transport: a turn of the policy is replacing the broken one; the piece waits for it.
    if (mClient) pump();
    // Only now: the bound limits what stays held, never what the connection took at once.
    mContinuity->trim();
}

// One look at the connection, and what it allows now; never waits except in a rebuild.
void RAsrClient::pump() {
    const int status = internal::actionableStatus(mClient.get());
    if (usable(status)) {
        // Only a recognition the service accepted ends a run of failures: a connection that
        // opens and then refuses START is no better than one that refuses the handshake.
        if (status == RAsrEvent::TYPE_SENTENCESTART) mContinuity->opened();
        openHeld(status);
        sendHeld();
        internal::Continuity::Ending& e = mContinuity->ending;
        if (e.wanted && !e.sent && mContinuity->allSent() && mClient->isOk()) {
            mClient->writeText(kEnd);
            e.sent = true;
            RASR_INFO("{} Send end command", mKey);
        }
        // What the send queue refused, and the END behind it, wait for room: a look soon, also
        // when the application writes nothing more.
        if (!mContinuity->allSent()) mContinuity->turn->after(std::chrono::milliseconds(20));
        return;
    }
    if (status == RAsrEvent::TYPE_CONNECTION_PRECONNECT) return;
    if (status == RAsrEvent::TYPE_SENTENCEEND) {
        mContinuity->opened();
        // Ended by the service: its last finals may still be on their way, and the replay has to
        // start after them. The next look after its END reopens it.
        if (!mContinuity->resultsComplete()) return;
        // Ended as asked: nothing to reopen. Ended before the END reached it: END goes again,
        // after what is not final yet.
        if (mContinuity->endedAsAsked()) return;
        mContinuity->ending.sent = false;
        if (mStart->reopen(mClient->get_start_count())) {
            mContinuity->recognitionStarted();
            SendConfig();
        }
        return;
    }
    rebuildHeld();
}

// START for a recognition not yet opened on this connection; what is held follows it.
void RAsrClient::openHeld(int status) {
    if (!mStart->startDue(status)) return;
    mContinuity->recognitionStarted();
    SendConfig();
}

void RAsrClient::sendHeld() {
    try {
        while (!mContinuity->allSent()) {
            // Held audio goes out in messages of up to 200 ms: a replay of many small pieces
            // would cost the service a message each.
            const std::string piece = mContinuity->next(mContinuity->messageBytes());
            mContinuity->sending(piece.size());
            // Refused (queue full, or the connection went): it stays held for the next look.
            bool taken = false;
            try {
                taken = mClient->write(piece.data(), piece.size());
            } catch (...) {
                mContinuity->notSent();
                throw;
            }
            if (!taken) {
                mContinuity->notSent();
                return;
            }
            mContinuity->markSent(piece.size());
            RASR_INFO("Client {} Write {}", mKey, piece.size());
            internal::reportAudioSent(mKey, piece.size());
        }
    } catch (const std::exception& e) {
        RASR_ERROR("Client {} get Exception {}", mKey, e.what());
    } catch (const websocketpp::lib::error_code& e) {
        RASR_ERROR("Client {} get websocketpp {}", mKey, e.message());
    } catch (...) {
        RASR_ERROR("Client {} get other exception ", mKey);
    }
}

void RAsrClient::rebuildHeld() {
    const internal::Continuity::Rebuild r =
        mContinuity->rebuildDue(std::chrono::steady_clock::now());
    if (r == internal::Continuity::Rebuild::GiveUp) reportGiveUp();
    if (r != internal::Continuity::Rebuild::Now) return;
    RASR_INFO("{} Client reconnecting...", mKey);
    mContinuity->rebuilt();
    reconnect();
}

// Under the policy's lock: an attempt the system refused a thread for failed as one that never
// opened does, and the next waits out the back-off (a turn then, should the stream be streaming).
void RAsrClient::backOffRefused() {
    internal::Continuity& c = *mContinuity;
    c.attemptStarted();
    switch (c.rebuildDue(std::chrono::steady_clock::now())) {
        case internal::Continuity::Rebuild::GiveUp:
            reportGiveUp();
            return;
        case internal::Continuity::Rebuild::Stopped:
            return;
        case internal::Continuity::Rebuild::Now:
        case internal::Continuity::Rebuild::Later:
            c.turn->at(c.rebuildNotBefore());
            return;
    }
}

// The stream stops rebuilding: the application hears why, as a failed connection, and decides.
void RAsrClient::reportGiveUp() {
    const std::string reason = mContinuity->giveUpReason();
    RASR_ERROR("Client {} {}", mKey, reason);
    if (!mMessageHandler) return;
    RAsrFailure failure;
    failure.text = reason;
    try {
        mMessageHandler(new RAsrEvent(1, reason, RAsrEvent::TYPE_CONNECTION_FAIL, failure));
    } catch (const std::exception& e) {
        RASR_ERROR("Client {} callback threw {}", mKey, e.what());
    } catch (...) {
        RASR_ERROR("Client {} callback threw", mKey);
    }
}

void RAsrClient::endHeld() {
    std::lock_guard<std::recursive_mutex> lock(mContinuity->mutex);
    if (!mClient && !mContinuity->streaming) {
        RASR_ERROR("Client {} has no connection to send end on; call start first", mKey);
        return;
    }
    mContinuity->ending.wanted = true;
    if (mClient) pump();
}

// Until what is held has gone out and the recognition has ended as asked, repairing on the way;
// at most as long as close waits for the recognition anyway. The policy's own turns end with it.
void RAsrClient::finishHeld() {
    // From a callback on the runtime (another client's): what is held could only be finished on
    // the pool, which this very thread may be all of; the stream is closed as it stands.
    const bool onPool = mRuntime && mRuntime->loopPool()->onPoolThread();
    const auto deadline = std::chrono::steady_clock::now() +
                          (onPool ? std::chrono::seconds(0) : std::chrono::seconds(20));
    bool unreachable = false;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::recursive_mutex> lock(mContinuity->mutex);
            if (!mContinuity->ending.wanted || mContinuity->gaveUp()) break;
            // The latest attempt ended without the service taking a recognition (refused,
            // nothing listening, handshake turned down): waiting out the back-off for the next
            // one would only spend the bound, once per stream closed.
            unreachable = mClient && !usable(mClient->get_status()) &&
                          mClient->get_status() != RAsrEvent::TYPE_CONNECTION_PRECONNECT &&
                          mClient->get_status() != RAsrEvent::TYPE_SENTENCEEND &&
                          mClient->get_start_count() == 0;
            if (unreachable) break;
            if (mClient && mClient->get_status() == RAsrEvent::TYPE_SENTENCEEND &&
                mContinuity->endedAsAsked()) {
                // Done: a later close finds nothing to finish and does not repair what it closed.
                mContinuity->ending.wanted = false;
                break;
            }
            if (mClient) pump();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::recursive_mutex> lock(mContinuity->mutex);
    mContinuity->streaming = false;
    if (!mContinuity->ending.wanted) return;
    const ContinuityStats st = mContinuity->stats();
    RASR_WARN("Client {} closes with audio still held: {} bytes, {} of them never sent{}", mKey,
              st.held, st.unsent, unreachable ? "; the service could not be reached" : "");
}

// The stream's own turn, on the scheduler's thread: what an empty writeAudio would do, while the
// application is streaming. A broken transport is handed back to be destroyed outside every lock
// (its last callback may call this client, or destroy it), and the turn comes again at once to
// have the credentials provider asked (on the stream's own fetch thread) and to rebuild.
std::shared_ptr<void> RAsrClient::repairTurn() {
    internal::Continuity& c = *mContinuity;
    if (!c.streaming) return nullptr;
    {
        std::unique_lock<std::recursive_mutex> lock(c.mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The application's call is looking already; a look after it, in case it was the
            // last one for a while.
            c.turn->after(std::chrono::milliseconds(10));
            return nullptr;
        }
        if (!c.streaming) return nullptr;
        if (mClient) return lookAtTransport();
    }
    // The broken transport is gone: a new one, with fresh credentials, asked for on a thread of
    // the stream's own that brings the next turn when they are there. Nothing here waits: this
    // thread serves every stream.
    std::unique_lock<std::recursive_mutex> lock(c.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        c.turn->after(std::chrono::milliseconds(10));
        return nullptr;
    }
    if (!c.streaming || mClient) return nullptr;
    if (mCredentials) {
        std::optional<std::unique_ptr<Credentials>> got = c.fetch.take();
        if (!got) {
            std::weak_ptr<internal::RepairScheduler::Turn> turn = c.turn;
            const bool asked = c.fetch.start(mCredentials, [turn] {
                if (auto t = turn.lock()) t->soon();
            });
            if (!asked) backOffRefused();
            return nullptr;
        }
        c.prefetched = std::move(*got);
    }
    RASR_INFO("{} Client reconnecting...", mKey);
    c.rebuilt();
    reconnect();
    return nullptr;
}

// Under the policy's lock, with a transport: send what it allows, or hand a broken one back when
// its rebuild is due.
std::shared_ptr<void> RAsrClient::lookAtTransport() {
    internal::Continuity& c = *mContinuity;
    const int status = internal::actionableStatus(mClient.get());
    // Opening: its status change brings the next turn. Ended: the application's next piece
    // reopens it, as without the policy. Never launched: the application's next call retries.
    if (status == RAsrEvent::TYPE_CONNECTION_PRECONNECT ||
        status == RAsrEvent::TYPE_CONNECTION_INIT || status == RAsrEvent::TYPE_SENTENCEEND) {
        return nullptr;
    }
    if (usable(status)) {
        pump();
        return nullptr;
    }
    // Nothing to carry over (all final, no END owed): the next piece rebuilds, as it would
    // without the policy's turns; an idle stream does not reconnect on its own.
    const bool endOwed = c.ending.wanted && !c.ending.sent;
    if (c.stats().held == 0 && !endOwed) return nullptr;
    switch (c.rebuildDue(std::chrono::steady_clock::now())) {
        case internal::Continuity::Rebuild::Now:
            break;
        case internal::Continuity::Rebuild::Later:
            c.turn->at(c.rebuildNotBefore());
            return nullptr;
        case internal::Continuity::Rebuild::GiveUp:
            reportGiveUp();
            return nullptr;
        case internal::Continuity::Rebuild::Stopped:
            return nullptr;
    }
    std::lock_guard<std::mutex> swap(mTransportMutex);
    return std::shared_ptr<void>(std::move(mClient));
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
