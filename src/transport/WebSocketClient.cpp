#include <vessik/speech/WebSocketClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <vessik/speech/RAsrRuntime.h>

#include "log/Log.h"
#include "protocol/ConnectionFailure.h"
#include "protocol/Handshake.h"
#include "protocol/ReplyEvents.h"
#include "protocol/StreamObserver.h"
#include "protocol/StreamReplies.h"
#include "protocol/WireTemplates.h"
#include "transport/DeadPeerWatch.h"
#include "transport/EventLoop.h"
#include "transport/LoopPool.h"
#include "transport/ProxyLeg.h"
#include "transport/ProxyTunnel.h"
#include "transport/ServiceUri.h"
#include "transport/TlsContextCache.h"
#include "transport/TlsPeer.h"
#include "transport/WebsocketppLog.h"
#include "transport/WebsocketppStatics.h"

namespace com {
namespace vessik {
namespace speech {

// The public header spells these types without websocketpp's headers; they must stay its own.
static_assert(std::is_same<connection_hdl, websocketpp::connection_hdl>::value,
              "connection_hdl is websocketpp's");
static_assert(std::is_same<WebSocketClient::message_ptr,
                           websocketpp::config::asio_tls_client::message_type::ptr>::value,
              "message_ptr is the message pointer of the asio_tls_client configuration");

namespace {

// How long the destructor and close wait for the event loop to finish the closing handshake by
// itself before stopping it.
constexpr std::chrono::seconds kLoopEndBound(5);

constexpr int kClosePauses = 200;
constexpr std::chrono::milliseconds kClosePause(100);
constexpr std::chrono::milliseconds kLaunchPause(35);
// cancel: how long the service has to finish the closing handshake (its close frame and its TLS
// close) before the socket is cut, and how long the loop has to end by itself once it took the
// cancel before it is stopped; the second is only a bound against a hang, the loop normally
// ends as soon as the first has passed. The loop takes the cancel at once unless it is in the
// application's callback, which it is given a second to return from.
constexpr std::chrono::milliseconds kCancelCloseWait(50);
constexpr std::chrono::milliseconds kCancelBound(250);
constexpr std::chrono::milliseconds kCancelTakeBound(1000);

// 4 MiB: over two minutes of 16 kHz 16-bit audio, far more than a healthy connection ever holds
// back, and small enough that a stalled one costs the application little memory.
constexpr size_t kDefaultMaxQueued = size_t{4} << 20;

// How often, and how far apart, a pooled connection looks whether it is the one whose handler
// threw: long enough for its last pending operation (a cancelled timer) to be on its way out.
constexpr int kOrphanLooks = 20;
constexpr std::chrono::milliseconds kOrphanLookPause(50);

using Connection = WebSocketClient::client::connection_ptr;

// The connection's error, and for a refused upgrade what the server said.
std::string failureText(const Connection& con) {
    const std::string error = con->get_ec().message();
    const int http = static_cast<int>(con->get_response_code());
    if (http == 0 || http == 101) return error;
    const std::string authorization = con->get_request_header("Authorization");
    const size_t signature = authorization.find("Signature=");
    const std::vector<std::string> secrets = {
        con->get_request_header("X-Auth-Token"), authorization,
        signature == std::string::npos ? std::string() : authorization.substr(signature + 10)};
    return error + internal::refusalDetail(http, con->get_response().get_body(), secrets);
}

}  // namespace

// Everything behind the public interface: the endpoint, the worker thread that runs its loop, and
// the state the handlers and the caller's thread share.
struct WebSocketClient::Impl {
    // What the worker thread and the installed handlers still need once the transport may be
    // gone.
    struct Shared {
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
        std::string key;  // the transport's, for the lines the loop writes on its own

        bool live() const { return alive && !abandoned; }
        void hold(std::shared_ptr<internal::LoopPool> p, std::shared_ptr<client> endpoint);
        void finished();
        // The send queue, in bytes: what the caller handed over that the loop has not yet passed
        // to the connection, and what the connection still held when the loop last looked.
        std::atomic<int64_t> pendingBytes{0};
        std::atomic<int64_t> connectionBytes{0};
        // A fresh look at the connection's queue is already posted to the loop.
        std::atomic<bool> samplePosted{false};
        // The connection is over: whatever was still queued is gone with it.
        std::atomic<bool> ended{false};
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

    bool write(const void* payload, size_t len);
    void writeText(const std::string& msg);
    void queueSend(Connection con, const void* data, size_t len,
                   websocketpp::frame::opcode::value opcode);
    size_t queuedBytes();
    size_t lastQueuedBytes() const;
    void requestQueueSample();
    void noteDropped(size_t queued, size_t len);
    void endDropEpisode();
    void close();
    void cancel();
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
    size_t mMaxQueued;
    // The drop episode under way (caller's thread only): pieces and bytes dropped so far.
    size_t mDroppedPieces = 0;
    size_t mDroppedBytes = 0;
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
};

bool pingHandler(connection_hdl, std::string body) {
    RASR_INFO("Get ping message {}", body);
    return true;
}

bool pongHandler(connection_hdl, std::string body) {
    RASR_INFO("Get pong message {}", body);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

WebSocketClient::Impl::Impl(const std::string& key)
    : mEndpoint(std::make_shared<client>()),
      mShared(std::make_shared<Shared>()),
      mStatus(RAsrEvent::TYPE_CONNECTION_INIT),
      mKey(key),
      mTotalWrite(0),
      mMaxQueued(kDefaultMaxQueued) {
    mShared->key = key;
    internal::primeWebsocketppStatics();
    mEndpoint->clear_access_channels(websocketpp::log::alevel::all);
    mEndpoint->get_elog().set_ostream(internal::errorLogStream());
    // Asked for while the connection is created, on the launching thread. The context is shared
    // by every connection that trusts the same roots; the host to verify is set on each
    // connection's own TLS state (TlsPeer).
    mEndpoint->set_tls_init_handler(
        [this](connection_hdl) { return internal::sharedTlsContext(mCaFile); });
}

void WebSocketClient::Impl::installHandlers() {
    std::shared_ptr<Shared> shared = mShared;
    client* endpoint = mEndpoint.get();  // the caller of these handlers, alive while they run
    mEndpoint->set_message_handler([this, shared](connection_hdl, message_ptr msg) {
        std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
        if (shared->live() && msg) guarded([&] { on_message(msg->get_payload()); });
    });
    mEndpoint->set_open_handler([this, shared, endpoint](connection_hdl hdl) {
        std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
        onOpened(shared, hdl, *endpoint);
        if (shared->live()) guarded([&] { on_open(hdl); });
    });
    // A connection ended by a throw gives the fail event, whichever way websocketpp ends it.
    mEndpoint->set_close_handler([this, shared](connection_hdl hdl) {
        {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            if (shared->live()) guarded([&] { mThrown.empty() ? on_close(hdl) : on_fail(hdl); });
        }
        shared->letLoopEnd();
        shared->finished();
    });
    mEndpoint->set_fail_handler([this, shared](connection_hdl hdl) {
        {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            if (shared->live()) guarded([&] { on_fail(hdl); });
        }
        shared->letLoopEnd();
        shared->finished();
    });
    mEndpoint->set_ping_handler(&pingHandler);
    mEndpoint->set_pong_handler([this, shared](connection_hdl hdl, std::string body) {
        {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            if (shared->live() && mWatch) mWatch->sawFrame();
        }
        pongHandler(hdl, std::move(body));
    });
}

// What every opened connection does before its event, even one nobody listens to any more:
// its TLS session is kept for the next connection, and an abandoned one is closed at once.
// Static: the transport may be gone.
void WebSocketClient::Impl::onOpened(const std::shared_ptr<Shared>& shared, connection_hdl hdl,
                                     client& endpoint) {
    shared->opened = true;
    websocketpp::lib::error_code ec;
    Connection con = endpoint.get_con_from_hdl(hdl, ec);
    if (!ec && con && shared->tlsPeer) shared->tlsPeer->remember(con->get_socket().native_handle());
    if (shared->abandoned) endpoint.close(hdl, websocketpp::close::status::going_away, "", ec);
}

void WebSocketClient::Impl::Shared::hold(std::shared_ptr<internal::LoopPool> p,
                                         std::shared_ptr<client> endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    pool = std::move(p);
    keepEndpoint = std::move(endpoint);
}

// The last handler of a connection on a runtime has run: whoever waits for its end may go on, and
// the endpoint is let go from a handler of its own, once the one calling this has returned.
void WebSocketClient::Impl::Shared::finished() {
    std::shared_ptr<internal::LoopPool> p;
    std::shared_ptr<client> endpoint;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!keepEndpoint) return;
        p = std::move(pool);
        endpoint = std::move(keepEndpoint);
        ended = true;
        loopDone = true;
    }
    cv.notify_all();
    asio::io_context& io = p->context();
    asio::post(io, [p = std::move(p), endpoint = std::move(endpoint)]() mutable {
        endpoint.reset();
        p.reset();
    });
}

WebSocketClient::WebSocketClient(const std::string& key) : mImpl(new Impl(key)) {
    mImpl->installHandlers();
}

WebSocketClient::~WebSocketClient() {
    Impl& d = *mImpl;
    try {
        RASR_INFO("WebSocketClient begin to destory close client {}", d.mKey);
        d.shutdownConnection();
        RASR_INFO("WebSocketClient close end {}", d.mKey);
        d.joinWorker();
        RASR_INFO("WebSocketClient thread end {}", d.mKey);
        d.endDropEpisode();
        if (d.mPoolWatch != 0) d.mLoop->pool()->unwatch(d.mPoolWatch);
        if (d.mProxyNotes != 0) internal::unwatchProxyNotes(d.mProxyNotes);
    } catch (...) {
        RASR_ERROR("WebSocketClient Error in destory", "");
    }
    // A worker thread that could not be joined (own thread) is detached with mLoop: it holds
    // its own references to everything it still touches.
    std::lock_guard<std::recursive_mutex> lock(d.mShared->handlerMutex);
    d.mShared->alive = false;
}

// ---------------------------------------------------------------------------------------------
// Settings and state

void WebSocketClient::setCaFile(const std::string& path) {
    mImpl->mCaFile = path;
}

bool WebSocketClient::setProxy(const std::string& url) {
    std::string error;
    if (!internal::parseProxyUrl(url, mImpl->mProxy, error)) {
        RASR_ERROR("WebSocketClient {} proxy setting refused: {}", mImpl->mKey, error);
        return false;
    }
    return true;
}

void WebSocketClient::setRuntime(std::shared_ptr<RAsrRuntime> runtime) {
    mImpl->mPool = runtime ? runtime->loopPool() : nullptr;
}

void WebSocketClient::setMessageHandler(CallBackFunction func) {
    mImpl->mCallback = func ? std::make_shared<const CallBackFunction>(std::move(func)) : nullptr;
}

void WebSocketClient::setDeadPeerDetection(int intervalMs, int timeoutMs) {
    mImpl->mPingIntervalMs = intervalMs;
    mImpl->mPingTimeoutMs = timeoutMs;
}

void WebSocketClient::setReplyListener(std::function<void(const internal::StreamReply&)> listener) {
    mImpl->mReplyListener = std::move(listener);
}

void WebSocketClient::setStatusListener(std::function<void(int)> listener) {
    mImpl->mStatusListener = std::move(listener);
}

bool WebSocketClient::isOk() {
    return mImpl->isOk();
}

bool WebSocketClient::Impl::isOk() const {
    const int s = mStatus.load();
    return (s == RAsrEvent::TYPE_CONNECTION_OPEN || s == RAsrEvent::TYPE_SENTENCESTART) &&
           !mRecognitionFailed.load();
}

bool WebSocketClient::recognition_failed() {
    return mImpl->mRecognitionFailed.load();
}

int WebSocketClient::get_status() {
    return mImpl->mStatus.load();
}

int64_t WebSocketClient::get_start_count() {
    return mImpl->mStartReplies.load();
}

size_t WebSocketClient::get_queued_bytes() {
    return mImpl->queuedBytes();
}

void WebSocketClient::set_max_queued_bytes(size_t bytes) {
    mImpl->mMaxQueued = bytes;
}

size_t WebSocketClient::get_max_queued_bytes() const {
    return mImpl->mMaxQueued;
}

// ---------------------------------------------------------------------------------------------
// Launching

bool WebSocketClient::start(std::string uri, std::string token) {
    std::string error;
    return mImpl->launched(mImpl->launch(uri, token, nullptr, error), error);
}

bool WebSocketClient::startAKSK(const std::string& uri, RequestParams* request,
                                const std::string& /*content*/) {
    std::string error = "no request description";
    const bool ok = request != nullptr && mImpl->launch(uri, std::string(), request, error);
    return mImpl->launched(ok, error);
}

// The common end of start and startAKSK: the outcome in the log, and the launch's pause.
bool WebSocketClient::Impl::launched(bool ok, const std::string& error) {
    if (!ok) {
        RASR_ERROR("Client get connection failed {} {}", error, mKey);
        return false;
    }
    if (mStatus.load() == RAsrEvent::TYPE_CONNECTION_OPEN) {
        RASR_INFO("Client connection success {}", mKey);
        return true;
    }
    std::this_thread::sleep_for(kLaunchPause);
    return true;
}

bool WebSocketClient::Impl::launch(const std::string& uri, const std::string& token,
                                   RequestParams* request, std::string& error) {
    std::lock_guard<std::mutex> launching(mLaunchMutex);
    if (mLoop) {
        error = "a connection was already launched";
        return false;
    }
    const internal::ServiceUri target = internal::parseServiceUri(uri);
    if (!target.valid) {
        error = "invalid uri";
        return false;
    }

    internal::HandshakeHeaders headers;
    if (!internal::handshakeHeaders(token, request, headers, error)) {
        return false;
    }
    const Header* signedHost = internal::hostHeaderOf(request);
    if (signedHost != nullptr && signedHost->getValue() != target.hostHeader) {
        RASR_WARN("WebSocketClient {} request signed for Host {} but the handshake sends Host {}",
                  mKey, signedHost->getValue(), target.hostHeader);
    }

    mLoop.reset(new internal::EventLoop(mPool));
    mLoop->attach(*mEndpoint);
    // Called while the connection is created, once its TLS state exists.
    std::shared_ptr<internal::TlsPeer> peer =
        internal::TlsPeer::forTarget(mCaFile, target.hostName, target.port);
    mShared->tlsPeer = peer;
    mEndpoint->set_socket_init_handler(
        [peer](connection_hdl, asio::ssl::stream<asio::ip::tcp::socket>& tls) {
            peer->prepare(tls.native_handle());
        });
    websocketpp::lib::error_code ec;
    Connection con =
        mEndpoint->get_connection(std::make_shared<websocketpp::uri>(target.scheme, target.hostName,
                                                                     target.port, target.resource),
                                  ec);
    if (ec || !con) {
        error = ec ? ec.message() : std::string("no connection");
        return false;
    }
    if (!internal::tunnelThrough(con, mProxy, target.host, error)) {
        return false;
    }
    if (mProxy.enabled) {
        mProxyNotes = internal::watchProxyNotes(con->get_strand(), internal::proxySecrets(mProxy));
    }
    for (const auto& h : headers) {
        con->append_header(h.first, h.second);
    }
    mCon = con;
    mStatus.store(RAsrEvent::TYPE_CONNECTION_PRECONNECT);
    mRecognitionFailed = false;
    if (mLoop->pooled()) {
        mShared->hold(mLoop->pool(), mEndpoint);
        watchForThrows(con);
    }
    connectOnLoop(con, target);
    startWorker();
    return true;
}

// A pooled loop already runs: the connection is started on its strand, so that nothing of it
// runs on two threads at once. A loop of its own starts afterwards, so this is done here.
void WebSocketClient::Impl::connectOnLoop(Connection con, const internal::ServiceUri& target) {
    std::shared_ptr<websocketpp::uri> hostUri;
    if (target.host != target.hostName) {
        // websocketpp writes the Host header from the connection's URI, host and port as they
        // are, which for an IPv6 literal gives "::1:8443", no host at all. connect() has already
        // taken the address to resolve and the name for TLS from the URI it was given; the
        // handshake request is written later, once TLS is up, from the URI set after it.
        hostUri = std::make_shared<websocketpp::uri>(target.scheme, target.host, target.port,
                                                     target.resource);
    }
    std::shared_ptr<client> endpoint = mEndpoint;
    auto connect = [endpoint, con, hostUri]() {
        endpoint->connect(con);
        if (hostUri) con->set_uri(hostUri);
    };
    if (mLoop->pooled()) {
        asio::post(*con->get_strand(), connect);
    } else {
        connect();
    }
}

void WebSocketClient::Impl::startWorker() {
    std::shared_ptr<Shared> shared = mShared;
    if (!mLoop->pooled()) shared->loopHold.emplace(mEndpoint->get_io_service().get_executor());
    auto strand = mCon->get_strand();
    auto threw = [this, shared, strand](const std::string& what) {
        asio::post(*strand, [this, shared, what] {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            if (shared->live()) endOnThrow(what);
        });
    };
    mLoop->begin(
        mEndpoint,
        [shared]() {
            shared->letLoopEnd();
            shared->ended = true;
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->loopDone = true;
            shared->cv.notify_all();
        },
        threw);
}

connection_hdl WebSocketClient::Impl::currentConnection() {
    std::lock_guard<std::mutex> lock(mConnMutex);
    return mConn;
}

// ---------------------------------------------------------------------------------------------
// Sending

bool WebSocketClient::write(const void* payload, size_t len) {
    return mImpl->write(payload, len);
}

void WebSocketClient::writeText(const std::string& msg) {
    mImpl->writeText(msg);
}

bool WebSocketClient::Impl::write(const void* payload, size_t len) {
    if (!isOk()) {
        RASR_ERROR("WebSocketClient is not conn ,do not send text {}", mKey);
        return false;
    }
    // Waiting for room would block the application's capture; holding everything would let a
    // stalled connection take all memory. Audio over the bound is dropped instead.
    // The send posted below samples the connection's queue once it has run, so the last sample
    // is fresh enough; a new look is asked for only when it says there is no room, so that a
    // queue that drained while nothing was sent is noticed by the next write.
    const size_t queued = lastQueuedBytes();
    if (queued > 0 && (len > mMaxQueued || queued > mMaxQueued - len)) {
        requestQueueSample();
        noteDropped(queued, len);
        return false;
    }
    endDropEpisode();
    mTotalWrite.fetch_add(static_cast<int64_t>(len));
    // Throws websocketpp's exception when the connection is gone.
    Connection con = mEndpoint->get_con_from_hdl(currentConnection());
    queueSend(std::move(con), payload, len, websocketpp::frame::opcode::binary);
    return true;
}

void WebSocketClient::Impl::noteDropped(size_t queued, size_t len) {
    if (mDroppedPieces == 0) {
        RASR_WARN(
            "WebSocketClient {} send queue full ({} bytes queued, limit {}): audio is dropped "
            "until it drains",
            mKey, queued, mMaxQueued);
    }
    ++mDroppedPieces;
    mDroppedBytes += len;
}

void WebSocketClient::Impl::endDropEpisode() {
    if (mDroppedPieces == 0) return;
    RASR_WARN("WebSocketClient {} dropped {} audio pieces ({} bytes) while the send queue was full",
              mKey, mDroppedPieces, mDroppedBytes);
    mDroppedPieces = 0;
    mDroppedBytes = 0;
}

size_t WebSocketClient::Impl::queuedBytes() {
    if (mShared->ended) return 0;
    requestQueueSample();
    return lastQueuedBytes();
}

size_t WebSocketClient::Impl::lastQueuedBytes() const {
    if (mShared->ended) return 0;
    const int64_t n = mShared->pendingBytes.load() + mShared->connectionBytes.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The connection's own queue can only be read on the loop, and it shrinks there without telling
// anyone: a reader asks the loop for a fresh look, at most one request at a time.
void WebSocketClient::Impl::requestQueueSample() {
    if (mShared->samplePosted.exchange(true)) return;
    websocketpp::lib::error_code ec;
    Connection con = mEndpoint->get_con_from_hdl(currentConnection(), ec);
    if (ec || !con) {
        mShared->samplePosted = false;
        return;
    }
    std::shared_ptr<Shared> shared = mShared;
    auto strand = con->get_strand();
    asio::post(*strand, [con = std::move(con), shared]() {
        shared->samplePosted = false;
        const bool open = con->get_state() == websocketpp::session::state::open;
        shared->connectionBytes = open ? static_cast<int64_t>(con->get_buffered_amount()) : 0;
    });
}

void WebSocketClient::Impl::writeText(const std::string& msg) {
    try {
        queueSend(mEndpoint->get_con_from_hdl(currentConnection()), msg.data(), msg.size(),
                  websocketpp::frame::opcode::text);
    } catch (...) {
        RASR_ERROR("WebSocketClient {} is not connected ,send text failed", mKey);
    }
}

// websocketpp's connection is not safe to drive from two threads (its state is written by the
// loop without the lock that send and close take), so everything the caller's thread asks of
// the connection runs on the loop, in the order asked. The bytes are copied before this returns,
// once: straight into the message that the loop frames (the message buffer is the connection's
// own kind, made here rather than on the loop from a copy).
void WebSocketClient::Impl::queueSend(Connection con, const void* data, size_t len,
                                      websocketpp::frame::opcode::value opcode) {
    mAskedAnything = true;
    message_ptr msg = con->get_message(opcode, len);
    msg->get_raw_payload().assign(static_cast<const char*>(data), len);
    const int64_t size = static_cast<int64_t>(len);
    std::shared_ptr<Shared> shared = mShared;
    shared->pendingBytes.fetch_add(size);
    auto strand = con->get_strand();
    asio::post(*strand, [con = std::move(con), msg = std::move(msg), shared, size]() {
        const websocketpp::lib::error_code ec = con->send(msg);
        if (ec) {
            RASR_ERROR("WebSocketClient {} could not send a message {}", shared->key, ec.message());
        } else {
            shared->connectionBytes = static_cast<int64_t>(con->get_buffered_amount());
        }
        shared->pendingBytes.fetch_sub(size);
    });
}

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
    {
        std::unique_lock<std::mutex> lock(mShared->mutex);
        if (!mShared->cv.wait_for(lock, kLoopEndBound, [this] { return mShared->loopDone; })) {
            lock.unlock();
            if (mLoop->pooled()) {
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
    endDropEpisode();
}

void WebSocketClient::cancel() {
    mImpl->cancel();
}

// Abandons the connection now: no wait for the recognition, a short one for the loop, and the
// close event in every case where the application has not had a fail or close event yet.
void WebSocketClient::Impl::cancel() {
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
        if (!mayWait) return;
        awaitLoopEnd(kCancelTakeBound, true);
    }
    const bool ended = awaitLoopEnd(kCancelBound);
    if (mLoop->pooled()) {
        // A runtime's loop is not this connection's to stop: what is left of it is abandoned
        // (nothing more delivered), and the close event, if still owed, is delivered here, under
        // the handlers' lock so that it cannot meet one of the loop's deliveries.
        std::lock_guard<std::recursive_mutex> handlers(mShared->handlerMutex);
        if (!ended) {
            RASR_WARN(
                "WebSocketClient {} cancel: the connection did not end at once, abandoning it",
                mKey);
        }
        if (!mConnectionOver) {
            mShared->abandoned = true;
            on_close();
        }
        return;
    }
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
    if (!mConnectionOver) on_close();
}

// On the loop, after everything queued before it: an open connection tells the service that the
// recognition is abandoned and closes, waiting briefly for the answer; one still opening is
// dropped with the loop (its own) or abandoned (a runtime's).
void WebSocketClient::Impl::cancelOnLoop() {
    if (!mShared->opened) {
        if (mLoop->pooled()) {
            mShared->abandoned = true;
        } else {
            mEndpoint->stop();
        }
        return;
    }
    websocketpp::lib::error_code ec;
    const Connection& con = mCon;
    if (!con || con->get_state() != websocketpp::session::state::open) return;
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

// ---------------------------------------------------------------------------------------------
// The handlers: connection changes and server messages become events and status changes.

bool WebSocketClient::Impl::deliver(int code, const std::string& text, int type) {
    return deliverEvent(std::unique_ptr<RAsrEvent>(new RAsrEvent(code, text, type)));
}

bool WebSocketClient::Impl::deliverEvent(std::unique_ptr<RAsrEvent> event) {
    if (!mCallback) {
        // Nobody to hand it to: it is freed here.
        return true;
    }
    // The callback may destroy this transport; keep what is needed to notice that afterwards.
    std::shared_ptr<Shared> shared = mShared;
    std::shared_ptr<const CallBackFunction> callback = mCallback;
    try {
        (*callback)(event.release());
    } catch (const std::exception& e) {
        RASR_ERROR("WebSocketClient callback threw {}", e.what());
    } catch (...) {
        RASR_ERROR("WebSocketClient callback threw {}", "unknown exception");
    }
    return shared->alive;
}

bool WebSocketClient::Impl::deliver(const internal::StreamReply& reply) {
    std::unique_ptr<RAsrEvent> event = internal::replyEvent(reply);
    return !event || deliverEvent(std::move(event));
}

void WebSocketClient::on_open(connection_hdl hdl) {
    mImpl->on_open(hdl);
}

void WebSocketClient::on_fail(connection_hdl hdl) {
    mImpl->on_fail(hdl);
}

void WebSocketClient::on_close(connection_hdl) {
    mImpl->on_close();
}

void WebSocketClient::on_message(connection_hdl, message_ptr msg) {
    if (msg) mImpl->on_message(msg->get_payload());
}

void WebSocketClient::Impl::on_open(connection_hdl hdl) {
    RASR_INFO("WebSocketClient opening {}", mKey);
    {
        std::lock_guard<std::mutex> lock(mConnMutex);
        mConn = hdl;
    }
    if (!deliver(0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN)) return;
    RASR_INFO("WebSocketClient {} open success", mKey);
    setStatus(RAsrEvent::TYPE_CONNECTION_OPEN);
    watchPeer(hdl);
}

void WebSocketClient::Impl::watchPeer(connection_hdl hdl) {
    if (mPingIntervalMs <= 0) return;
    std::shared_ptr<Shared> shared = mShared;
    mWatch = std::make_shared<internal::DeadPeerWatch>(
        mEndpoint->get_io_service(), std::chrono::milliseconds(mPingIntervalMs),
        std::chrono::milliseconds(mPingTimeoutMs),
        [this, shared, hdl] {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            websocketpp::lib::error_code ec;
            if (shared->live()) guarded([&] { mEndpoint->ping(hdl, std::string(), ec); });
        },
        [this, shared, hdl] {
            std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
            if (shared->live()) guarded([&] { peerDead(hdl); });
        },
        mCon ? mCon->get_strand() : nullptr);
    mWatch->start();
}

// No frame for too long: the connection fails here and now, rather than whenever TCP gives up.
void WebSocketClient::Impl::peerDead(connection_hdl hdl) {
    mDeclaredDead = true;
    RASR_ERROR("WebSocketClient {} heard nothing from the server for {} ms: the connection failed",
               mKey, mPingIntervalMs + mPingTimeoutMs);
    setStatus(RAsrEvent::TYPE_CONNECTION_FAIL);
    mShared->ended = true;
    if (!deliver(1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL)) return;
    websocketpp::lib::error_code ec;
    Connection con = mEndpoint->get_con_from_hdl(hdl, ec);
    asio::error_code closed;
    if (con) con->get_raw_socket().close(closed);
}

void WebSocketClient::Impl::on_fail(connection_hdl hdl) {
    if (mWatch) mWatch->stop();
    if (mDeclaredDead) return;  // the failure was reported when the peer went quiet
    mConnectionOver = true;
    setStatus(RAsrEvent::TYPE_CONNECTION_FAIL);
    mShared->ended = true;
    websocketpp::lib::error_code ec;
    Connection con = mEndpoint->get_con_from_hdl(hdl, ec);
    const std::string refusal = internal::proxyRefusalOf(mProxy, mProxyNotes);
    internal::FailureFacts known;
    known.proxyStatus = internal::proxyRefusalStatus(refusal);
    known.proxyFault = mProxy.enabled ? internal::takeProxyFault(mProxyNotes) : std::string();
    known.thrown = mThrown;
    known.thrownInProxyLeg = mThrownInProxyLeg;
    known.inProxyLeg = mProxy.enabled && !ec && con && internal::tunnelPending(con);
    RAsrFailure failure;
    failure.text = "the connection failed";
    if (!ec && con) failure = internal::failureOf(con, known);
    if (!deliverEvent(std::unique_ptr<RAsrEvent>(
            new RAsrEvent(1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL, failure)))) {
        return;
    }
    RASR_ERROR("WebSocketClient Fail handler {}", mKey);
    if (ec || !con) {
        return;
    }
    RASR_ERROR("WebSocketClient Fail state {} {}", static_cast<int>(con->get_state()), mKey);
    RASR_ERROR("WebSocketClient Fail local_close_code {} {}",
               static_cast<int>(con->get_local_close_code()), mKey);
    RASR_ERROR("WebSocketClient Fail local_close_reason {} {}", con->get_local_close_reason(),
               mKey);
    RASR_ERROR("WebSocketClient Fail remote_close_code {} {}",
               static_cast<int>(con->get_remote_close_code()), mKey);
    RASR_ERROR("WebSocketClient Fail remote_close_reason {} {}", con->get_remote_close_reason(),
               mKey);
    RASR_ERROR("WebSocketClient Fail connection error message {} {}",
               failureText(con) + internal::proxyFailureNote(mProxy, refusal), mKey);
}

// ---------------------------------------------------------------------------------------------
// Throws on the connection's path. websocketpp starts each next step of a connection from the
// handler of the last, so a handler that threw leaves its connection with nothing to run ever
// again: no event, and a status that never moves. It is ended instead, with the fail event.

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

// On the loop, under the handlers' lock.
void WebSocketClient::Impl::endOnThrow(const std::string& what) {
    if (mConnectionOver || mDeclaredDead || !mCon || !mThrown.empty()) {
        RASR_ERROR("WebSocketClient {} a handler threw after the connection was over: {}", mKey,
                   what);
        return;
    }
    mThrown = what.empty() ? std::string("unknown exception") : what;
    mThrownInProxyLeg = mProxy.enabled && internal::inProxyLeg(mCon);
    RASR_ERROR("WebSocketClient {} the transport threw ({}): the connection is ended", mKey,
               mThrown);
    try {
        mCon->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
    } catch (const std::exception& e) {
        RASR_ERROR("WebSocketClient {} could not end the connection: {}", mKey, e.what());
    }
}

// On a runtime the pool cannot tell whose handler threw: each of its connections looks.
void WebSocketClient::Impl::watchForThrows(const Connection& con) {
    std::shared_ptr<Shared> shared = mShared;
    std::weak_ptr<Connection::element_type> weak = con;
    auto strand = con->get_strand();
    mPoolWatch = mLoop->pool()->watch([this, shared, weak, strand](const std::string& what) {
        asio::post(*strand, [this, shared, weak, what] { lookIfOrphaned(shared, weak, what, 0); });
    });
}

// Every pending operation of websocketpp's holds its connection, so a connection that nothing
// but this transport holds will never run a handler again: it is the one that threw. One that
// is still held may be another's, or its last operation (a cancelled timer) may still be on its
// way out: it looks again a few times. On the connection's strand.
void WebSocketClient::Impl::lookIfOrphaned(const std::shared_ptr<Shared>& shared,
                                           const std::weak_ptr<Connection::element_type>& weak,
                                           const std::string& what, int looks) {
    std::lock_guard<std::recursive_mutex> lock(shared->handlerMutex);
    Connection con = weak.lock();
    if (!shared->live() || !con || mConnectionOver || !mThrown.empty()) return;
    if (con.use_count() <= 2) {  // `con` here and mCon
        endOnThrow(what);
        return;
    }
    if (looks + 1 >= kOrphanLooks) return;
    auto timer =
        std::make_shared<asio::steady_timer>(mEndpoint->get_io_service(), kOrphanLookPause);
    auto strand = con->get_strand();
    con.reset();
    timer->async_wait(strand->wrap([this, shared, weak, what, looks, timer](asio::error_code) {
        lookIfOrphaned(shared, weak, what, looks + 1);
    }));
}

void WebSocketClient::Impl::on_close(connection_hdl hdl) {
    if (mWatch) mWatch->stop();
    if (mDeclaredDead) return;
    mConnectionOver = true;
    setStatus(RAsrEvent::TYPE_CONNECTION_CLOSE);
    mShared->ended = true;
    RASR_INFO("WebSocketClient start closing {}", mKey);
    websocketpp::lib::error_code ec;
    Connection con = hdl.expired() ? nullptr : mEndpoint->get_con_from_hdl(hdl, ec);
    const bool known = !ec && con;
    if (!deliverEvent(std::unique_ptr<RAsrEvent>(new RAsrEvent(
            0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE,
            known ? static_cast<int>(con->get_remote_close_code()) : 0,
            known ? con->get_remote_close_reason() : std::string(), mCloseBegun.load())))) {
        return;
    }
    RASR_INFO("WebSocketClient closed successfully {}", mKey);
}

// What the reply means comes from StreamReplies; the order in which its status is set, its event
// delivered and its log lines written is the transport's: START sets the status before its event,
// END after it, and a result or error text goes out after the line that shows it.
void WebSocketClient::Impl::on_message(const std::string& payload) {
    RASR_INFO("WebSocketClient get message {} {} write {}", mKey, payload, mTotalWrite.load());
    internal::reportReplyReceived(mKey, payload);
    if (mWatch) mWatch->sawFrame();
    const internal::StreamReply reply = internal::parseStreamReply(payload);
    if (mReplyListener) mReplyListener(reply);
    using Kind = internal::StreamReply::Kind;
    switch (reply.kind) {
        case Kind::NotJson:
            RASR_WARN("WebSocketClient get not json message {} {}", mKey, payload);
            if (deliver(reply)) internal::reportReplyHandled(mKey, reply);
            return;
        case Kind::Start:
            mStartReplies.fetch_add(1);
            mRecognitionFailed = false;
            setStatus(*reply.status);
            if (!deliver(reply)) return;
            RASR_INFO("WebSocketClient {} send start command successfully, and trace_id is {}",
                      mKey, reply.traceId);
            break;
        case Kind::End:
            if (!deliver(reply)) return;
            RASR_INFO("WebSocketClient {} send end command successfully, and trace_id is {}", mKey,
                      reply.traceId);
            setStatus(*reply.status);
            break;
        case Kind::Event:
            logServerEvent(reply.eventName);
            if (reply.eventName == "EXCEEDED_SILENCE") mRecognitionFailed = true;
            if (reply.status) setStatus(*reply.status);
            break;
        case Kind::Error:
            mRecognitionFailed = true;
            setStatus(*reply.status);
            break;
        case Kind::Result:
            setStatus(*reply.status);
            break;
        case Kind::Unknown:
            RASR_ERROR("Websocketclient {} do not belong to any type: {}", mKey, reply.respType);
            break;
    }
    RASR_INFO("WebSocketClient get parse message {} {} write {}", mKey, internal::resultText(reply),
              mTotalWrite.load());
    const bool carriesResult = reply.kind == Kind::Result || reply.kind == Kind::Error;
    if (carriesResult && !deliver(reply)) return;
    internal::reportReplyHandled(mKey, reply);
}

void WebSocketClient::Impl::logServerEvent(const std::string& name) {
    if (name == "EXCEEDED_AUDIO") {
        RASR_WARN(
            "Websocketclient {} the duration of the audio is too long, the rest will not be "
            "recognized",
            mKey);
    } else if (name == "EXCEEDED_SILENCE") {
        RASR_WARN("Websocketclient {} silent time is too long, the audio will not be recognized",
                  mKey);
    } else if (name == "VOICE_END") {
        RASR_WARN("Websocketclient {} detect voice end, the rest will not be recognized", mKey);
    }
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
