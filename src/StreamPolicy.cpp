// Its lines carry the unit they have always carried.
#define RASR_LOG_UNIT "RAsrClientContinuity"
#include "StreamPolicy.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <websocketpp/error.hpp>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/WebSocketClient.h>

#include "log/Log.h"
#include "protocol/StartPolicy.h"
#include "protocol/StreamObserver.h"
#include "transport/LoopPool.h"
#include "transport/TransportStatus.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

const char* const kEnd = "{\"command\": \"END\", \"cancel\": false}";

bool usable(int status) {
    return status == RAsrEvent::TYPE_CONNECTION_OPEN || status == RAsrEvent::TYPE_SENTENCESTART;
}

}  // namespace

StreamPolicy::StreamPolicy(StreamSide side, const ContinuityOptions& options,
                           const std::string& audioFormat)
    : mSide(std::move(side)), mState(mSide.key, options, audioFormat) {
    // Throws ThreadRefused when the system refuses the repair thread: then there is no policy,
    // and the application's next start tries again.
    mState.scheduler = RepairScheduler::acquire();
    mState.turn = mState.scheduler->enrol([this] { return repairTurn(); });
}

void StreamPolicy::prepare(WebSocketClient& next, const ContinuityOptions& options) {
    // Only the application's start comes here once the policy gave up: it asks to try again.
    if (mState.gaveUp()) mState.resume();
    std::weak_ptr<RepairScheduler::Turn> turn = mState.turn;
    next.setStatusListener([turn](int) {
        if (auto t = turn.lock()) t->soon();
    });
    mState.attemptStarted();
    mState.ending.sent = false;
    next.setReplyListener(mState.replyListener());
    next.setDeadPeerDetection(static_cast<int>(options.pingIntervalMs),
                              static_cast<int>(options.pingTimeoutMs));
}

std::unique_ptr<Credentials> StreamPolicy::takePrefetched() {
    return std::move(mState.prefetched);
}

ContinuityStats StreamPolicy::stats() {
    std::lock_guard<std::recursive_mutex> lock(mState.mutex);
    return mState.stats();
}

void StreamPolicy::continuousWrite(const void* payload, size_t len) {
    std::lock_guard<std::recursive_mutex> lock(mState.mutex);
    if (!transport() && !mState.streaming) {
        RASR_ERROR("Client {} has no connection to write audio on; call start first", mSide.key);
        return;
    }
    // Audio after send_end opens the next recognition, as without the policy; an empty piece
    // only lets the client carry on with the held audio and END (and repair on the way).
    if (len > 0) {
        mState.ending = Continuity::Ending();
        // Given up: the piece is held (within the bound) for the application's next start.
        if (!mState.gaveUp()) mState.streaming = true;
    }
    mState.append(payload, len);
    // No transport: a turn of the policy is replacing the broken one; the piece waits for it.
    if (transport()) pump();
    // Only now: the bound limits what stays held, never what the connection took at once.
    mState.trim();
}

// One look at the connection, and what it allows now; never waits except in a rebuild.
void StreamPolicy::pump() {
    const int status = actionableStatus(transport());
    if (usable(status)) {
        pumpUsable(status);
        return;
    }
    if (status == RAsrEvent::TYPE_CONNECTION_PRECONNECT) return;
    if (status == RAsrEvent::TYPE_SENTENCEEND) {
        pumpEnded();
        return;
    }
    rebuildHeld();
}

void StreamPolicy::pumpUsable(int status) {
    // Only a recognition the service accepted ends a run of failures: a connection that
    // opens and then refuses START is no better than one that refuses the handshake.
    if (status == RAsrEvent::TYPE_SENTENCESTART) mState.opened();
    openHeld(status);
    sendHeld();
    Continuity::Ending& e = mState.ending;
    if (e.wanted && !e.sent && mState.allSent() && transport()->isOk()) {
        transport()->writeText(kEnd);
        e.sent = true;
        RASR_INFO("{} Send end command", mSide.key);
    }
    // What the send queue refused, and the END behind it, wait for room: a look soon, also
    // when the application writes nothing more.
    if (!mState.allSent()) mState.turn->after(std::chrono::milliseconds(20));
}

void StreamPolicy::pumpEnded() {
    mState.opened();
    // Ended by the service: its last finals may still be on their way, and the replay has to
    // start after them. The next look after its END reopens it.
    if (!mState.resultsComplete()) return;
    // Ended as asked: nothing to reopen. Ended before the END reached it: END goes again,
    // after what is not final yet.
    if (mState.endedAsAsked()) return;
    mState.ending.sent = false;
    if (mSide.start.reopen(transport()->get_start_count())) {
        mState.recognitionStarted();
        mSide.sendStart();
    }
}

// START for a recognition not yet opened on this connection; what is held follows it.
void StreamPolicy::openHeld(int status) {
    if (!mSide.start.startDue(status)) return;
    mState.recognitionStarted();
    mSide.sendStart();
}

void StreamPolicy::sendHeld() {
    try {
        sendPieces();
    } catch (const std::exception& e) {
        RASR_ERROR("Client {} get Exception {}", mSide.key, e.what());
    } catch (const websocketpp::lib::error_code& e) {
        RASR_ERROR("Client {} get websocketpp {}", mSide.key, e.message());
    } catch (...) {
        RASR_ERROR("Client {} get other exception ", mSide.key);
    }
}

void StreamPolicy::sendPieces() {
    while (!mState.allSent()) {
        // Held audio goes out in messages of up to 200 ms: a replay of many small pieces
        // would cost the service a message each.
        const std::string piece = mState.next(mState.messageBytes());
        mState.sending(piece.size());
        // Refused (queue full, or the connection went): it stays held for the next look.
        bool taken = false;
        try {
            taken = transport()->write(piece.data(), piece.size());
        } catch (...) {
            mState.notSent();
            throw;
        }
        if (!taken) {
            mState.notSent();
            return;
        }
        mState.markSent(piece.size());
        RASR_INFO("Client {} Write {}", mSide.key, piece.size());
        reportAudioSent(mSide.key, piece.size());
    }
}

void StreamPolicy::rebuildHeld() {
    const Continuity::Rebuild r = mState.rebuildDue(std::chrono::steady_clock::now());
    if (r == Continuity::Rebuild::GiveUp) reportGiveUp();
    if (r != Continuity::Rebuild::Now) return;
    RASR_INFO("{} Client reconnecting...", mSide.key);
    mState.rebuilt();
    mSide.rebuild();
}

// The stream stops rebuilding: the application hears why, as a failed connection, and decides.
// A turn then, should the stream be streaming.
void StreamPolicy::backOffRefused() {
    mState.attemptStarted();
    switch (mState.rebuildDue(std::chrono::steady_clock::now())) {
        case Continuity::Rebuild::GiveUp:
            reportGiveUp();
            return;
        case Continuity::Rebuild::Stopped:
            return;
        case Continuity::Rebuild::Now:
        case Continuity::Rebuild::Later:
            mState.turn->at(mState.rebuildNotBefore());
            return;
    }
}

void StreamPolicy::reportGiveUp() {
    const std::string reason = mState.giveUpReason();
    RASR_ERROR("Client {} {}", mSide.key, reason);
    if (!mSide.handler) return;
    RAsrFailure failure;
    failure.text = reason;
    try {
        mSide.handler(new RAsrEvent(1, reason, RAsrEvent::TYPE_CONNECTION_FAIL, failure));
    } catch (const std::exception& e) {
        RASR_ERROR("Client {} callback threw {}", mSide.key, e.what());
    } catch (...) {
        RASR_ERROR("Client {} callback threw", mSide.key);
    }
}

void StreamPolicy::endHeld() {
    std::lock_guard<std::recursive_mutex> lock(mState.mutex);
    if (!transport() && !mState.streaming) {
        RASR_ERROR("Client {} has no connection to send end on; call start first", mSide.key);
        return;
    }
    mState.ending.wanted = true;
    if (transport()) pump();
}

// Until what is held has gone out and the recognition has ended as asked, repairing on the way;
// at most as long as close waits for the recognition anyway. The policy's own turns end with it.
void StreamPolicy::finishHeld() {
    // From a callback on the runtime (another client's): what is held could only be finished on
    // the pool, which this very thread may be all of; the stream is closed as it stands.
    const bool onPool = mSide.runtime && mSide.runtime->loopPool()->onPoolThread();
    const auto deadline = std::chrono::steady_clock::now() +
                          (onPool ? std::chrono::seconds(0) : std::chrono::seconds(20));
    bool unreachable = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (finishLook(unreachable)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::recursive_mutex> lock(mState.mutex);
    mState.streaming = false;
    if (!mState.ending.wanted) return;
    const ContinuityStats st = mState.stats();
    RASR_WARN("Client {} closes with audio still held: {} bytes, {} of them never sent{}",
              mSide.key, st.held, st.unsent,
              unreachable ? "; the service could not be reached" : "");
}

// One look of finishHeld, under the policy's lock: true when there is nothing more to wait for.
bool StreamPolicy::finishLook(bool& unreachable) {
    std::lock_guard<std::recursive_mutex> lock(mState.mutex);
    if (!mState.ending.wanted || mState.gaveUp()) return true;
    WebSocketClient* const client = transport();
    // The latest attempt ended without the service taking a recognition (refused, nothing
    // listening, handshake turned down): waiting out the back-off for the next one would only
    // spend the bound, once per stream closed.
    unreachable = client && !usable(client->get_status()) &&
                  client->get_status() != RAsrEvent::TYPE_CONNECTION_PRECONNECT &&
                  client->get_status() != RAsrEvent::TYPE_SENTENCEEND &&
                  client->get_start_count() == 0;
    if (unreachable) return true;
    if (client && client->get_status() == RAsrEvent::TYPE_SENTENCEEND && mState.endedAsAsked()) {
        // Done: a later close finds nothing to finish and does not repair what it closed.
        mState.ending.wanted = false;
        return true;
    }
    if (client) pump();
    return false;
}

// The stream's own turn, on the scheduler's thread: what an empty writeAudio would do, while the
// application is streaming. A broken transport is handed back to be destroyed outside every lock
// (its last callback may call this client, or destroy it), and the turn comes again at once to
// have the credentials provider asked (on the stream's own fetch thread) and to rebuild.
std::shared_ptr<void> StreamPolicy::repairTurn() {
    if (!mState.streaming) return nullptr;
    {
        std::unique_lock<std::recursive_mutex> lock(mState.mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The application's call is looking already; a look after it, in case it was the
            // last one for a while.
            mState.turn->after(std::chrono::milliseconds(10));
            return nullptr;
        }
        if (!mState.streaming) return nullptr;
        if (transport()) return lookAtTransport();
    }
    return rebuildFromTurn();
}

// The broken transport is gone: a new one, with fresh credentials, asked for on a thread of the
// stream's own that brings the next turn when they are there. Nothing here waits: this thread
// serves every stream.
std::shared_ptr<void> StreamPolicy::rebuildFromTurn() {
    std::unique_lock<std::recursive_mutex> lock(mState.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        mState.turn->after(std::chrono::milliseconds(10));
        return nullptr;
    }
    if (!mState.streaming || transport()) return nullptr;
    if (mSide.credentials) {
        std::optional<std::unique_ptr<Credentials>> got = mState.fetch.take();
        if (!got) {
            std::weak_ptr<RepairScheduler::Turn> turn = mState.turn;
            const bool asked = mState.fetch.start(mSide.credentials, [turn] {
                if (auto t = turn.lock()) t->soon();
            });
            if (!asked) backOffRefused();
            return nullptr;
        }
        mState.prefetched = std::move(*got);
    }
    RASR_INFO("{} Client reconnecting...", mSide.key);
    mState.rebuilt();
    mSide.rebuild();
    return nullptr;
}

// Under the policy's lock, with a transport: send what it allows, or hand a broken one back when
// its rebuild is due.
std::shared_ptr<void> StreamPolicy::lookAtTransport() {
    const int status = actionableStatus(transport());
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
    const bool endOwed = mState.ending.wanted && !mState.ending.sent;
    if (mState.stats().held == 0 && !endOwed) return nullptr;
    switch (mState.rebuildDue(std::chrono::steady_clock::now())) {
        case Continuity::Rebuild::Now:
            break;
        case Continuity::Rebuild::Later:
            mState.turn->at(mState.rebuildNotBefore());
            return nullptr;
        case Continuity::Rebuild::GiveUp:
            reportGiveUp();
            return nullptr;
        case Continuity::Rebuild::Stopped:
            return nullptr;
    }
    return std::shared_ptr<void>(mSide.release());
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
