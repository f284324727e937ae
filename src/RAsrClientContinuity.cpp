// RAsrClient's side of the continuity policy (setContinuity) and of the credentials provider:
// holding, sending and replaying audio, and rebuilding with back-off, on the application's thread.
// Without the policy none of this runs and the client drops what it cannot send.
#include <vessik/speech/RAsrClient.h>

#include <chrono>
#include <exception>
#include <thread>

#include <websocketpp/error.hpp>

#include <vessik/speech/WebSocketClient.h>

#include "Continuity.h"
#include "Log.h"
#include "StartPolicy.h"
#include "StreamObserver.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

const char* const kEnd = "{\"command\": \"END\", \"cancel\": false}";

bool usable(int status) {
    return status == RAsrEvent::TYPE_CONNECTION_OPEN || status == RAsrEvent::TYPE_SENTENCESTART;
}

}  // namespace

void RAsrClient::setContinuity(const ContinuityOptions& options) {
    mContinuityOptions.reset(new ContinuityOptions(options));
    mContinuity.reset();
}

ContinuityStats RAsrClient::getContinuityStats() {
    return mContinuity ? mContinuity->stats() : ContinuityStats();
}

void RAsrClient::setCredentialsProvider(CredentialsProvider provider) {
    mCredentials = std::move(provider);
}

// Every new transport: fresh credentials, and the policy's view of its replies.
void RAsrClient::prepareConnection() {
    if (mCredentials) {
        const Credentials c = mCredentials();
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
    if (!mContinuity) {
        mContinuity.reset(new internal::Continuity(mKey, *mContinuityOptions, mAudioFormat));
    }
    mContinuity->attemptStarted();
    mContinuity->ending.sent = false;
    mClient->setReplyListener(mContinuity->replyListener());
    mClient->setDeadPeerDetection(static_cast<int>(mContinuityOptions->pingIntervalMs),
                                  static_cast<int>(mContinuityOptions->pingTimeoutMs));
}

void RAsrClient::continuousWrite(const void* payload, size_t len) {
    // Audio after send_end opens the next recognition, as without the policy; an empty piece
    // only lets the client carry on with the held audio and END (and repair on the way).
    if (len > 0) mContinuity->ending = internal::Continuity::Ending();
    mContinuity->append(payload, len);
    pump();
}

// One look at the connection, and what it allows now; never waits except in a rebuild.
void RAsrClient::pump() {
    const int status = mClient->get_status();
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
        return;
    }
    if (status == RAsrEvent::TYPE_CONNECTION_PRECONNECT) return;
    if (status == RAsrEvent::TYPE_SENTENCEEND) {
        mContinuity->opened();
        // Ended as asked: nothing to reopen.
        if (mContinuity->ending.sent) return;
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
    if (!mContinuity->rebuildDue(std::chrono::steady_clock::now())) return;
    RASR_INFO("{} Client reconnecting...", mKey);
    mContinuity->rebuilt();
    reconnect();
}

void RAsrClient::endHeld() {
    mContinuity->ending.wanted = true;
    pump();
}

// Until what is held has gone out and the recognition has ended as asked, repairing on the way;
// at most as long as close waits for the recognition anyway.
void RAsrClient::finishHeld() {
    if (!mContinuity->ending.wanted) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mClient && std::chrono::steady_clock::now() < deadline) {
        if (mContinuity->ending.sent && mClient->get_status() == RAsrEvent::TYPE_SENTENCEEND) {
            // Done: a later close finds nothing to finish and does not repair what it closed.
            mContinuity->ending.wanted = false;
            return;
        }
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RASR_WARN("Client {} closes with audio still held", mKey);
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
