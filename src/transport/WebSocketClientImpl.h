#pragma once

// Internal to the transport: the state behind WebSocketClient, shared by the units that each
// hold one phase of a connection's life: WebSocketConnect.cpp (the launch, the handshake, the
// handlers it installs), SendQueue.cpp (the send queue and its bound), WebSocketClose.cpp
// (close, cancel and the end of the worker), WebSocketReplies.cpp (the connection's events and
// the service's replies, and throws on the connection's path); WebSocketClient.cpp keeps
// construction, destruction and the settings.

#include <vessik/speech/WebSocketClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "common/ProxySetting.h"
#include "common/ThisProcess.h"
#include "protocol/StreamReplies.h"
#include "transport/DeadPeerWatch.h"
#include "transport/EventLoop.h"
#include "transport/LoopPool.h"
#include "transport/SendQueue.h"
#include "transport/ServiceUri.h"
#include "transport/TlsPeer.h"

namespace com {
namespace vessik {
namespace speech {

// Everything behind the public interface: the endpoint, the worker thread that runs its loop, and
// the state the handlers and the caller's thread share.
struct WebSocketClient::Impl {
    using Connection = WebSocketClient::client::connection_ptr;

    // What the worker thread and the installed handlers still need once the transport may be
    // gone.
    struct Shared : internal::QueueCounts {
        std::mutex mutex;
        std::condition_variable cv;
        bool loopDone = false;
        // The loop has run the cancel's step (under `mutex`).
        bool cancelTaken = false;
        // Cleared by the destructor, under handlerMutex: the handlers still queued on the loop
        // then find nothing to act on. Every handler runs under that lock, so on a runtime's
        // pool the destructor waits for one that is running on another thread (on the same
        // thread, from within the callback, the lock is already held and taken again).
        std::atomic<bool> alive{true};
        std::recursive_mutex handlerMutex;
        // The connection opened (set on the loop, read there by the shutdown).
        std::atomic<bool> opened{false};
        // On a runtime a connection still opening cannot be cut off by stopping the loop: it is
        // abandoned instead, its events no longer delivered, and closed should it still open.
        std::atomic<bool> abandoned{false};
        // On a runtime: the endpoint, and the pool under it, held until the connection is over,
        // since the connection's pending handlers use both after the transport may be gone.
        std::shared_ptr<internal::LoopPool> pool;
        std::shared_ptr<client> keepEndpoint;
        std::shared_ptr<internal::TlsPeer> tlsPeer;

        bool live() const { return alive && !abandoned; }
        void hold(std::shared_ptr<internal::LoopPool> p, std::shared_ptr<client> endpoint);
        void finished();
        // A loop of its own runs until its connection is over (its close or fail handler has
        // run) or it is stopped, not merely until asio counts no work: under many concurrent
        // streams a loop was seen to return with its connection open and its read pending,
        // which left the connection unread and every later send unsent. Set before the worker
        // starts, then touched only on the worker (last of all once the loop has returned,
        // while the endpoint is still alive).
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loopHold;
        void letLoopEnd() { loopHold.reset(); }
    };

    explicit Impl(const std::string& key);
    void installHandlers();
    static void onOpened(const std::shared_ptr<Shared>& shared, connection_hdl hdl,
                         client& endpoint);

    bool launch(const std::string& uri, const std::string& token, RequestParams* request,
                std::string& error);
    Connection newConnection(const internal::ServiceUri& target, std::string& error);
    bool launched(bool ok, const std::string& error);
    void startWorker();
    void connectOnLoop(Connection con, const internal::ServiceUri& target);
    bool deliver(int code, const std::string& text, int type);
    bool deliver(const internal::StreamReply& reply);
    bool deliverEvent(std::unique_ptr<RAsrEvent> event);
    void shutdownConnection();
    void joinWorker();
    bool onWorkerThread() const;
    connection_hdl currentConnection();
    bool isOk() const;
    // In a child of fork of the process that launched it: the connection and the loop that runs
    // it are the parent's. Nothing of them is touched there (a lock may have been copied held, a
    // handler half run); the transport reads as closed and is left behind when destroyed.
    bool inherited() const {
        const pid_t launchedIn = mLaunchedIn.load();
        return launchedIn != 0 && launchedIn != internal::thisProcess();
    }
    bool refusedAsInherited(const char* what) const;

    bool write(const void* payload, size_t len);
    void writeText(const std::string& msg);
    void queueSend(Connection con, const void* data, size_t len,
                   websocketpp::frame::opcode::value opcode);
    void close();
    void cancel();
    void postCancel();
    void cancelPooled(bool ended);
    void cancelOwnLoop(bool ended);
    void cancelOnLoop();
    void cutIfStillOpen(const Connection& con);
    bool awaitLoopEnd(std::chrono::milliseconds bound, bool orCancelTaken = false);

    void on_open(connection_hdl hdl);
    void on_fail(connection_hdl hdl);
    // Without a handle (a close the library delivers itself) the event carries no close code.
    void on_close(connection_hdl hdl = connection_hdl());
    void on_message(const std::string& payload);
    void logServerEvent(const std::string& name);
    void watchPeer(connection_hdl hdl);
    void peerDead(connection_hdl hdl);
    void endedUnderfoot();
    template <typename Body>
    void guarded(Body&& body);
    void endOnThrow(const std::string& what);
    void watchForThrows(const Connection& con);
    void lookIfOrphaned(const std::shared_ptr<Shared>& shared,
                        const std::weak_ptr<Connection::element_type>& weak,
                        const std::string& what, int looks);
    // Worker thread: the status moves, and the listener hears of a change.
    void setStatus(int status) {
        if (mStatus.exchange(status) != status && mStatusListener) mStatusListener(status);
    }

    // The endpoint and the state the worker thread still needs are shared with that thread, so
    // that a transport destroyed from within its own callback leaves the thread something valid
    // to finish on.
    std::shared_ptr<client> mEndpoint;
    std::shared_ptr<Shared> mShared;
    // The runtime's pool given before the launch; null: a worker thread of its own.
    std::shared_ptr<internal::LoopPool> mPool;
    std::unique_ptr<internal::EventLoop> mLoop;
    // The launched connection: everything asked of it runs on its strand.
    Connection mCon;
    std::mutex mConnMutex;
    connection_hdl mConn;
    // Shared, so that a delivery holds it by a reference count rather than by a copy of the
    // function (the callback may destroy this transport while it runs).
    std::shared_ptr<const CallBackFunction> mCallback;
    // Held while the worker thread is joined: close, the destructor and cancel may meet there.
    std::mutex mJoinMutex;
    // Held while a connection is launched, which cancel may meet from another thread.
    std::mutex mLaunchMutex;
    std::function<void(const internal::StreamReply&)> mReplyListener;
    std::function<void(int)> mStatusListener;
    std::atomic<int> mStatus;
    std::string mKey;
    std::atomic<int64_t> mTotalWrite;
    std::atomic<int64_t> mStartReplies{0};
    std::string mCaFile;
    internal::ProxySetting mProxy;
    // Something was handed to the connection: only then can a recognition be running on it.
    std::atomic<bool> mAskedAnything{false};
    // The service failed the recognition under way (ERROR, EXCEEDED_SILENCE): a result it still
    // sends afterwards moves the status, but does not make the connection usable again. Cleared
    // by the next START acknowledgement; a connection is launched once per transport.
    std::atomic<bool> mRecognitionFailed{false};
    // The fail or close handler has run: the application has had the connection's last event.
    std::atomic<bool> mConnectionOver{false};
    // What the caller hands over waits here for the loop; bounded (its own drop accounting).
    internal::SendQueue mQueue;
    // Dead-peer detection (worker thread once launched): off while the interval is 0.
    int mPingIntervalMs = 0;
    // Set when close or cancel begins the connection's end: its close event is then no loss.
    std::atomic<bool> mCloseBegun{false};
    int mPingTimeoutMs = 0;
    std::shared_ptr<internal::DeadPeerWatch> mWatch;
    bool mDeclaredDead = false;
    // What a handler threw, which ended the connection (loop only), and whether it was while
    // the proxy's answer to CONNECT was read.
    std::string mThrown;
    bool mThrownInProxyLeg = false;
    // On a runtime: this connection's watch of the pool's handlers that throw (0: none).
    uint64_t mPoolWatch = 0;
    // Through a proxy: what websocketpp's log says about it is kept under this id (0: none).
    uint64_t mProxyNotes = 0;
    // Where its loop was made (0: not yet).
    std::atomic<pid_t> mLaunchedIn{0};
};

// Throws on the connection's path (WebSocketReplies.cpp): a handler's body that throws ends the
// connection.
template <typename Body>
void WebSocketClient::Impl::guarded(Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        endOnThrow(e.what());
    } catch (...) {
        endOnThrow("unknown exception");
    }
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
