// WebSocketClient: the end of a connection: close (which waits for the recognition), cancel
// (which does not), and the end of the worker that ran it (WebSocketClientImpl.h).
// Its lines carry the unit they have always carried.
#define RASR_LOG_UNIT "WebSocketClient"
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>

#include "log/Log.h"
#include "protocol/WireTemplates.h"
#include "transport/WebSocketClientImpl.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

// How long the destructor and close wait for the event loop to finish the closing handshake by
// itself before stopping it.
constexpr std::chrono::seconds kLoopEndBound(5);

constexpr int kClosePauses = 200;
constexpr std::chrono::milliseconds kClosePause(100);
// cancel: how long the service has to finish the closing handshake (its close frame and its TLS
// close) before the socket is cut, and how long the loop has to end by itself once it took the
// cancel before it is stopped; the second is only a bound against a hang, the loop normally
// ends as soon as the first has passed. The loop takes the cancel at once unless it is in the
// application's callback, which it is given a second to return from.
constexpr std::chrono::milliseconds kCancelCloseWait(50);
constexpr std::chrono::milliseconds kCancelBound(250);
constexpr std::chrono::milliseconds kCancelTakeBound(1000);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Closing

// On the thread that runs this connection's handlers: for a runtime, within its strand.
bool WebSocketClient::Impl::onWorkerThread() const {
    if (!mLoop) return false;
    if (mLoop->pooled()) return mCon && mCon->get_strand()->running_in_this_thread();
    return mLoop->onLoopThread();
}

void WebSocketClient::Impl::shutdownConnection() {
    if (!mCon || !mLoop->begun()) return;
    // A runtime's loop is not this connection's to stop: one still opening is abandoned at once
    // (Shared::abandoned), so that nobody waits for it. Its open handler, should it still run,
    // closes it; one that opened meanwhile is closed below (each side reads the other's flag
    // after writing its own, so at least one of them closes it).
    if (mLoop->pooled() && !mShared->opened) {
        mShared->abandoned = true;
        if (!mShared->opened) return;
    }
    // Taken on the loop, after every message queued before it: an open connection is closed with
    // 1001; one still opening is abandoned by stopping the loop, since nobody waits for it any
    // more (and one that opened meanwhile is still closed properly).
    // Weak: a settle that never runs (the loop has already ended) stays queued in the loop that
    // the endpoint owns, and must not keep that endpoint alive.
    std::weak_ptr<client> weakEndpoint = mEndpoint;
    auto settle = [shared = mShared, weakEndpoint, con = mCon, pooled = mLoop->pooled()]() {
        if (shared->opened) {
            // What was written before the close goes first, even if its drain is still to come.
            shared->drain(con);
            websocketpp::lib::error_code closeEc;
            con->close(websocketpp::close::status::going_away, "", closeEc);
        } else if (pooled) {
            shared->abandoned = true;  // opened and then failed: nothing left to close
        } else if (std::shared_ptr<client> endpoint = weakEndpoint.lock()) {
            endpoint->stop();
        }
    };
    if (onWorkerThread()) {
        settle();
    } else {
        asio::post(*mCon->get_strand(), settle);
    }
}

void WebSocketClient::Impl::joinWorker() {
    if (onWorkerThread()) {
        RASR_ERROR(
            "WebSocketClient {} closed from its own callback; the worker thread is not joined",
            mKey);
        return;
    }
    // cancel may join from another thread at the same time.
    std::lock_guard<std::mutex> joining(mJoinMutex);
    if (!mLoop || !mLoop->begun()) {
        return;
    }
    // From another client's callback on the same runtime: waiting would hold one of the pool's
    // threads, perhaps the one this connection needs to end. It ends on its own, unheard.
    // An abandoned one has nothing left to deliver.
    if (mLoop->pooled() && (mLoop->onLoopThread() || mShared->abandoned)) return;
    // A loop of its own whose connection has had its end delivered already
    // (Impl::endedUnderfoot) is not waited for either.
    const bool told = mShared->abandoned;
    {
        std::unique_lock<std::mutex> lock(mShared->mutex);
        const auto bound = told ? std::chrono::seconds(0) : kLoopEndBound;
        if (!mShared->cv.wait_for(lock, bound, [this] { return mShared->loopDone; })) {
            lock.unlock();
            if (told) {
                mEndpoint->stop();
            } else if (mLoop->pooled()) {
                RASR_ERROR("WebSocketClient {} connection did not end in time, abandoning it",
                           mKey);
                mShared->abandoned = true;
            } else {
                RASR_ERROR("WebSocketClient {} connection did not end in time, stopping its loop",
                           mKey);
                mEndpoint->stop();
            }
        }
    }
    mLoop->join();
}

void WebSocketClient::close() {
    mImpl->close();
}

void WebSocketClient::Impl::close() {
    if (refusedAsInherited("closed")) return;
    if (onWorkerThread()) {
        // The status cannot move while the loop is blocked in this call, so waiting is useless.
        mCloseBegun = true;
        shutdownConnection();
        joinWorker();
        return;
    }
    // Only a recognition can be waited for: one is acknowledged (2), or the connection is open
    // and has been sent something (1), which may be a START on its way. A connection that never
    // opened, or opened and was asked nothing, has nothing to finish.
    auto mayBeRunning = [this] {
        const int s = mStatus.load();
        if (mRecognitionFailed.load()) return false;
        return s == RAsrEvent::TYPE_SENTENCESTART ||
               (s == RAsrEvent::TYPE_CONNECTION_OPEN && mAskedAnything.load());
    };
    // From a callback on the runtime (another client's): the recognition could only end on the
    // pool, which this very thread may be all of; the connection is closed as it stands.
    const bool mayWait = !(mLoop && mLoop->pooled() && mLoop->onLoopThread());
    for (int pauses = 0; mayWait && pauses < kClosePauses && mayBeRunning(); ++pauses) {
        std::this_thread::sleep_for(kClosePause);
    }
    mCloseBegun = true;
    shutdownConnection();
    joinWorker();
    mQueue.endDropEpisode();
}

void WebSocketClient::cancel() {
    mImpl->cancel();
}

// Abandons the connection now: no wait for the recognition, a short one for the loop, and the
// close event in every case where the application has not had a fail or close event yet.
void WebSocketClient::Impl::cancel() {
    // Its close event would come from the parent's loop: none comes here.
    if (refusedAsInherited("cancelled")) return;
    {
        // Another thread may be launching (a rebuild its writeAudio started): the connection is
        // read once the launch has published it whole.
        std::lock_guard<std::mutex> launching(mLaunchMutex);
        if (!mCon || !mLoop || !mLoop->begun()) return;
    }
    mCloseBegun = true;
    if (onWorkerThread()) {
        // From the callback the loop cannot end while this runs: start the close, and let the
        // close event follow once the callback has returned.
        cancelOnLoop();
        return;
    }
    RASR_INFO("WebSocketClient {} cancel", mKey);
    // From another connection's handler on the same runtime, waiting could hold the very thread
    // this connection needs: the cancel then goes out from the strand, and the close event comes
    // from the loop as for any close.
    const bool mayWait = !(mLoop->pooled() && mLoop->onLoopThread());
    if (!mConnectionOver && !awaitLoopEnd(std::chrono::milliseconds(0))) {
        postCancel();
        if (!mayWait) return;
        awaitLoopEnd(kCancelTakeBound, true);
    }
    const bool ended = awaitLoopEnd(kCancelBound);
    if (mLoop->pooled()) {
        cancelPooled(ended);
    } else {
        cancelOwnLoop(ended);
    }
}

// The cancel goes to the loop, after everything queued before it; whoever waits hears when the
// loop has taken it.
void WebSocketClient::Impl::postCancel() {
    std::shared_ptr<Shared> shared = mShared;
    asio::post(*mCon->get_strand(), [this, shared] {
        {
            std::lock_guard<std::recursive_mutex> handlers(shared->handlerMutex);
            if (!shared->alive) return;
            cancelOnLoop();
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->cancelTaken = true;
        shared->cv.notify_all();
    });
}

// A runtime's loop is not this connection's to stop: what is left of it is abandoned (nothing
// more delivered), and the close event, if still owed, is delivered here, under the handlers'
// lock so that it cannot meet one of the loop's deliveries.
void WebSocketClient::Impl::cancelPooled(bool ended) {
    std::lock_guard<std::recursive_mutex> handlers(mShared->handlerMutex);
    if (!ended) {
        RASR_WARN("WebSocketClient {} cancel: the connection did not end at once, abandoning it",
                  mKey);
    }
    if (!mConnectionOver) {
        mShared->abandoned = true;
        on_close();
    }
}

void WebSocketClient::Impl::cancelOwnLoop(bool ended) {
    if (!ended) {
        RASR_WARN("WebSocketClient {} cancel: the connection did not end at once, stopping it",
                  mKey);
        mEndpoint->stop();
    }
    // A close on the application's thread may be joining too; the loop has ended or been stopped,
    // so that join is about to return.
    {
        std::lock_guard<std::mutex> joining(mJoinMutex);
        mLoop->join();
    }
    // The loop was stopped before the close handler could run (a handshake under way, or a
    // service that does not answer the close): the close is delivered here, the worker gone.
    // Under the handlers' lock: a cancel on another thread may have come this far too.
    std::lock_guard<std::recursive_mutex> handlers(mShared->handlerMutex);
    if (!mConnectionOver) on_close();
}

// On the loop, after everything queued before it: an open connection tells the service that the
// recognition is abandoned and closes, waiting briefly for the answer; one still opening is
// dropped with the loop (its own) or abandoned (a runtime's).
void WebSocketClient::Impl::cancelOnLoop() {
    if (!mShared->opened) {
        if (mLoop->pooled()) {
            // Abandoned, nothing of it is delivered any more: its close event is owed here, as
            // a cancel from another connection's callback does not wait to deliver it itself.
            mShared->abandoned = true;
            if (!mConnectionOver) on_close();
        } else {
            mEndpoint->stop();
        }
        return;
    }
    websocketpp::lib::error_code ec;
    const Connection& con = mCon;
    if (!con || con->get_state() != websocketpp::session::state::open) return;
    mShared->drain(con);
    if (con->send(internal::cancelCommand(), websocketpp::frame::opcode::text)) {
        RASR_ERROR("WebSocketClient {} could not send the cancel", mKey);
    }
    // websocketpp's own close-handshake timer must not be what ends this connection: it shuts
    // TLS down while the connection's read is still pending, and such a shutdown, once that read
    // has taken the service's close_notify, completes as "aborted", which websocketpp takes for
    // its shutdown timer having fired and so waits out that timer (5 s). The socket is cut
    // instead: the pending read fails, websocketpp ends the connection from there, its TLS
    // shutdown fails at once on the closed socket, and the close handler runs.
    con->set_close_handshake_timeout(0);
    con->close(websocketpp::close::status::going_away, "", ec);
    cutIfStillOpen(con);
}

// On the loop: once the service has had its time to finish the close, whatever of the connection
// is still there is cut. A connection that ended meanwhile (the service answered, the read saw
// its TLS close) is left alone.
void WebSocketClient::Impl::cutIfStillOpen(const Connection& con) {
    auto timer =
        std::make_shared<asio::steady_timer>(mEndpoint->get_io_service(), kCancelCloseWait);
    std::weak_ptr<Connection::element_type> weak = con;
    timer->async_wait(con->get_strand()->wrap([weak, timer](const asio::error_code&) {
        Connection c = weak.lock();
        if (!c || c->get_state() == websocketpp::session::state::closed) return;
        asio::error_code ignored;
        c->get_raw_socket().close(ignored);
    }));
}

bool WebSocketClient::Impl::awaitLoopEnd(std::chrono::milliseconds bound, bool orCancelTaken) {
    std::unique_lock<std::mutex> lock(mShared->mutex);
    return mShared->cv.wait_for(lock, bound, [this, orCancelTaken] {
        return mShared->loopDone || (orCancelTaken && mShared->cancelTaken);
    });
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
