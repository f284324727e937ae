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

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "DeadPeerWatch.h"
#include "Handshake.h"
#include "Log.h"
#include "ServiceUri.h"
#include "StreamObserver.h"
#include "StreamReplies.h"
#include "TlsContext.h"
#include "WebsocketppLog.h"
#include "WebsocketppStatics.h"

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

// 4 MiB: over two minutes of 16 kHz 16-bit audio, far more than a healthy connection ever holds
// back, and small enough that a stalled one costs the application little memory.
constexpr size_t kDefaultMaxQueued = size_t{4} << 20;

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
        // Cleared by a destructor that runs on the worker thread (from within the callback): the
        // handlers still queued on the loop then find nothing to act on.
        std::atomic<bool> alive{true};
        // Set by the worker thread itself before it runs anything, so that a handler can tell it
        // is on that thread even while the launching call is still storing the thread object.
        std::atomic<std::thread::id> worker{};
        // The send queue, in bytes: what the caller handed over that the loop has not yet passed
        // to the connection, and what the connection still held when the loop last looked.
        std::atomic<int64_t> pendingBytes{0};
        std::atomic<int64_t> connectionBytes{0};
        // A fresh look at the connection's queue is already posted to the loop.
        std::atomic<bool> samplePosted{false};
        // The connection is over: whatever was still queued is gone with it.
        std::atomic<bool> ended{false};
    };

    explicit Impl(const std::string& key);
    void installHandlers();

    bool launch(const std::string& uri, const std::string& token, RequestParams* request,
                std::string& error);
    bool launched(bool ok, const std::string& error);
    void startWorker();
    bool deliver(int code, const std::string& text, int type);
    bool deliver(const std::optional<internal::ReplyEvent>& event);
    void shutdownConnection();
    void joinWorker();
    bool onWorkerThread() const;
    connection_hdl currentConnection();
    bool isOk() const;

    bool write(const void* payload, size_t len);
    void writeText(const std::string& msg);
    void queueSend(Connection con, std::string payload, websocketpp::frame::opcode::value opcode);
    size_t queuedBytes();
    size_t lastQueuedBytes() const;
    void requestQueueSample();
    void noteDropped(size_t queued, size_t len);
    void endDropEpisode();
    void close();

    void on_open(connection_hdl hdl);
    void on_fail(connection_hdl hdl);
    void on_close();
    void on_message(const std::string& payload);
    void logServerEvent(const std::string& name);
    void watchPeer(connection_hdl hdl);
    void peerDead(connection_hdl hdl);

    // The endpoint and the state the worker thread still needs are shared with that thread, so
    // that a transport destroyed from within its own callback leaves the thread something valid
    // to finish on.
    std::shared_ptr<client> mEndpoint;
    std::shared_ptr<Shared> mShared;
    std::unique_ptr<asio::strand<asio::io_context::executor_type>> mStrand;
    std::mutex mConnMutex;
    connection_hdl mConn;
    bool mOpened = false;
    std::shared_ptr<std::thread> mRunThread;
    CallBackFunction mCallback;
    std::function<void(const internal::StreamReply&)> mReplyListener;
    std::atomic<int> mStatus;
    std::string mKey;
    std::atomic<int64_t> mTotalWrite;
    std::atomic<int64_t> mStartReplies{0};
    std::string mCaFile;
    std::string mTlsHost;
    // Something was handed to the connection: only then can a recognition be running on it.
    std::atomic<bool> mAskedAnything{false};
    size_t mMaxQueued;
    // The drop episode under way (caller's thread only): pieces and bytes dropped so far.
    size_t mDroppedPieces = 0;
    size_t mDroppedBytes = 0;
    // Dead-peer detection (worker thread once launched): off while the interval is 0.
    int mPingIntervalMs = 0;
    int mPingTimeoutMs = 0;
    std::shared_ptr<internal::DeadPeerWatch> mWatch;
    bool mDeclaredDead = false;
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
    internal::primeWebsocketppStatics();
    mEndpoint->clear_access_channels(websocketpp::log::alevel::all);
    mEndpoint->get_elog().set_ostream(internal::errorLogStream());
    // The context is made while the connection is created, before the connection knows its URI:
    // the host to verify comes from the launch (mTlsHost).
    mEndpoint->set_tls_init_handler(
        [this](connection_hdl) { return internal::makeTlsContext(mCaFile, mTlsHost); });
    mEndpoint->init_asio();
    mStrand.reset(new asio::strand<asio::io_context::executor_type>(
        asio::make_strand(mEndpoint->get_io_service())));
}

void WebSocketClient::Impl::installHandlers() {
    std::shared_ptr<Shared> shared = mShared;
    mEndpoint->set_message_handler([this, shared](connection_hdl, message_ptr msg) {
        if (shared->alive && msg) on_message(msg->get_payload());
    });
    mEndpoint->set_open_handler([this, shared](connection_hdl hdl) {
        if (shared->alive) on_open(hdl);
    });
    mEndpoint->set_close_handler([this, shared](connection_hdl) {
        if (shared->alive) on_close();
    });
    mEndpoint->set_fail_handler([this, shared](connection_hdl hdl) {
        if (shared->alive) on_fail(hdl);
    });
    mEndpoint->set_ping_handler(&pingHandler);
    mEndpoint->set_pong_handler([this, shared](connection_hdl hdl, std::string body) {
        if (shared->alive && mWatch) mWatch->sawFrame();
        pongHandler(hdl, std::move(body));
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
    } catch (...) {
        RASR_ERROR("WebSocketClient Error in destory", "");
    }
    if (d.mRunThread && d.mRunThread->joinable()) {
        // Only reached when the join above was impossible (own thread) or threw: the thread holds
        // its own references to everything it still touches.
        d.mRunThread->detach();
    }
    d.mShared->alive = false;
}

// ---------------------------------------------------------------------------------------------
// Settings and state

void WebSocketClient::setCaFile(const std::string& path) {
    mImpl->mCaFile = path;
}

void WebSocketClient::setMessageHandler(CallBackFunction func) {
    mImpl->mCallback = std::move(func);
}

void WebSocketClient::setDeadPeerDetection(int intervalMs, int timeoutMs) {
    mImpl->mPingIntervalMs = intervalMs;
    mImpl->mPingTimeoutMs = timeoutMs;
}

void WebSocketClient::setReplyListener(std::function<void(const internal::StreamReply&)> listener) {
    mImpl->mReplyListener = std::move(listener);
}

bool WebSocketClient::isOk() {
    return mImpl->isOk();
}

bool WebSocketClient::Impl::isOk() const {
    const int s = mStatus.load();
    return s == RAsrEvent::TYPE_CONNECTION_OPEN || s == RAsrEvent::TYPE_SENTENCESTART;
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
    if (mRunThread) {
        error = "a connection was already launched";
        return false;
    }
    const internal::ServiceUri target = internal::parseServiceUri(uri);
    if (!target.valid) {
        error = "invalid uri";
        return false;
    }
    mTlsHost = target.hostName;

    internal::HandshakeHeaders headers;
    if (!internal::handshakeHeaders(token, request, headers, error)) {
        return false;
    }
    const Header* signedHost = internal::hostHeaderOf(request);
    if (signedHost != nullptr && signedHost->getValue() != target.hostHeader) {
        RASR_WARN("WebSocketClient {} request signed for Host {} but the handshake sends Host {}",
                  mKey, signedHost->getValue(), target.hostHeader);
    }

    websocketpp::lib::error_code ec;
    Connection con =
        mEndpoint->get_connection(std::make_shared<websocketpp::uri>(target.scheme, target.hostName,
                                                                     target.port, target.resource),
                                  ec);
    if (ec || !con) {
        error = ec ? ec.message() : std::string("no connection");
        return false;
    }
    for (const auto& h : headers) {
        con->append_header(h.first, h.second);
    }
    mEndpoint->connect(con);
    if (target.host != target.hostName) {
        // websocketpp writes the Host header from the connection's URI, host and port as they
        // are, which for an IPv6 literal gives "::1:8443", no host at all. connect() has already
        // taken the address to resolve and the name for TLS from the URI it was given; the
        // handshake request is written later, once TLS is up, from the URI set here.
        con->set_uri(std::make_shared<websocketpp::uri>(target.scheme, target.host, target.port,
                                                        target.resource));
    }
    mStatus.store(RAsrEvent::TYPE_CONNECTION_PRECONNECT);
    startWorker();
    return true;
}

void WebSocketClient::Impl::startWorker() {
    std::shared_ptr<client> endpoint = mEndpoint;
    std::shared_ptr<Shared> shared = mShared;
    mRunThread = std::make_shared<std::thread>([endpoint, shared]() {
        shared->worker.store(std::this_thread::get_id());
        for (;;) {
            try {
                endpoint->run();
                break;
            } catch (const std::exception& e) {
                // The loop can resume after a handler threw; it must not take the process down.
                RASR_ERROR("WebSocketClient event loop error {}", e.what());
            } catch (...) {
                RASR_ERROR("WebSocketClient event loop error {}", "unknown exception");
            }
        }
        shared->ended = true;
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->loopDone = true;
        shared->cv.notify_all();
    });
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
    queueSend(std::move(con), std::string(static_cast<const char*>(payload), len),
              websocketpp::frame::opcode::binary);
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
    asio::post(*mStrand, [con = std::move(con), shared]() {
        shared->samplePosted = false;
        const bool open = con->get_state() == websocketpp::session::state::open;
        shared->connectionBytes = open ? static_cast<int64_t>(con->get_buffered_amount()) : 0;
    });
}

void WebSocketClient::Impl::writeText(const std::string& msg) {
    try {
        queueSend(mEndpoint->get_con_from_hdl(currentConnection()), msg,
                  websocketpp::frame::opcode::text);
    } catch (...) {
        RASR_ERROR("WebSocketClient {} is not connected ,send text failed", mKey);
    }
}

// websocketpp's connection is not safe to drive from two threads (its state is written by the
// loop without the lock that send and close take), so everything the caller's thread asks of
// the connection runs on the loop, in the order asked. The bytes are copied before this returns.
void WebSocketClient::Impl::queueSend(Connection con, std::string payload,
                                      websocketpp::frame::opcode::value opcode) {
    mAskedAnything = true;
    const int64_t size = static_cast<int64_t>(payload.size());
    std::shared_ptr<Shared> shared = mShared;
    shared->pendingBytes.fetch_add(size);
    asio::post(*mStrand, [con = std::move(con), payload = std::move(payload), opcode, key = mKey,
                          shared, size]() {
        const websocketpp::lib::error_code ec = con->send(payload, opcode);
        if (ec) {
            RASR_ERROR("WebSocketClient {} could not send a message {}", key, ec.message());
        } else {
            shared->connectionBytes = static_cast<int64_t>(con->get_buffered_amount());
        }
        shared->pendingBytes.fetch_sub(size);
    });
}

// ---------------------------------------------------------------------------------------------
// Closing

bool WebSocketClient::Impl::onWorkerThread() const {
    return std::this_thread::get_id() == mShared->worker.load();
}

void WebSocketClient::Impl::shutdownConnection() {
    // Taken on the loop, after every message queued before it: an open connection is closed with
    // 1001; one still opening is abandoned by stopping the loop, since nobody waits for it any
    // more (and one that opened meanwhile is still closed properly).
    auto settle = [this]() {
        bool nowOpen = false;
        connection_hdl h;
        {
            std::lock_guard<std::mutex> lock(mConnMutex);
            nowOpen = mOpened;
            h = mConn;
        }
        if (nowOpen) {
            websocketpp::lib::error_code closeEc;
            mEndpoint->close(h, websocketpp::close::status::going_away, "", closeEc);
        } else {
            mEndpoint->stop();
        }
    };
    if (onWorkerThread()) {
        settle();
    } else if (mRunThread) {
        asio::post(*mStrand, settle);
    }
}

void WebSocketClient::Impl::joinWorker() {
    if (onWorkerThread()) {
        RASR_ERROR(
            "WebSocketClient {} closed from its own callback; the worker thread is not joined",
            mKey);
        return;
    }
    if (!mRunThread || !mRunThread->joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mShared->mutex);
        if (!mShared->cv.wait_for(lock, kLoopEndBound, [this] { return mShared->loopDone; })) {
            lock.unlock();
            RASR_ERROR("WebSocketClient {} connection did not end in time, stopping its loop",
                       mKey);
            mEndpoint->stop();
        }
    }
    mRunThread->join();
}

void WebSocketClient::close() {
    mImpl->close();
}

void WebSocketClient::Impl::close() {
    if (onWorkerThread()) {
        // The status cannot move while the loop is blocked in this call, so waiting is useless.
        shutdownConnection();
        joinWorker();
        return;
    }
    // Only a recognition can be waited for: one is acknowledged (2), or the connection is open
    // and has been sent something (1), which may be a START on its way. A connection that never
    // opened, or opened and was asked nothing, has nothing to finish.
    auto mayBeRunning = [this] {
        const int s = mStatus.load();
        return s == RAsrEvent::TYPE_SENTENCESTART ||
               (s == RAsrEvent::TYPE_CONNECTION_OPEN && mAskedAnything.load());
    };
    for (int pauses = 0; pauses < kClosePauses && mayBeRunning(); ++pauses) {
        std::this_thread::sleep_for(kClosePause);
    }
    shutdownConnection();
    joinWorker();
    endDropEpisode();
}

// ---------------------------------------------------------------------------------------------
// The handlers: connection changes and server messages become events and status changes.

bool WebSocketClient::Impl::deliver(int code, const std::string& text, int type) {
    std::unique_ptr<RAsrEvent> event(new RAsrEvent(code, text, type));
    if (!mCallback) {
        // Nobody to hand it to: it is freed here.
        return true;
    }
    // The callback may destroy this transport; keep what is needed to notice that afterwards.
    std::shared_ptr<Shared> shared = mShared;
    CallBackFunction callback = mCallback;
    try {
        callback(event.release());
    } catch (const std::exception& e) {
        RASR_ERROR("WebSocketClient callback threw {}", e.what());
    } catch (...) {
        RASR_ERROR("WebSocketClient callback threw {}", "unknown exception");
    }
    return shared->alive;
}

bool WebSocketClient::Impl::deliver(const std::optional<internal::ReplyEvent>& event) {
    return !event || deliver(event->code, event->text, event->type);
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
        mOpened = true;
    }
    if (!deliver(0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN)) return;
    RASR_INFO("WebSocketClient {} open success", mKey);
    mStatus.store(RAsrEvent::TYPE_CONNECTION_OPEN);
    watchPeer(hdl);
}

void WebSocketClient::Impl::watchPeer(connection_hdl hdl) {
    if (mPingIntervalMs <= 0) return;
    std::shared_ptr<Shared> shared = mShared;
    mWatch = std::make_shared<internal::DeadPeerWatch>(
        mEndpoint->get_io_service(), std::chrono::milliseconds(mPingIntervalMs),
        std::chrono::milliseconds(mPingTimeoutMs),
        [this, shared, hdl] {
            websocketpp::lib::error_code ec;
            if (shared->alive) mEndpoint->ping(hdl, std::string(), ec);
        },
        [this, shared, hdl] {
            if (shared->alive) peerDead(hdl);
        });
    mWatch->start();
}

// No frame for too long: the connection fails here and now, rather than whenever TCP gives up.
void WebSocketClient::Impl::peerDead(connection_hdl hdl) {
    mDeclaredDead = true;
    RASR_ERROR("WebSocketClient {} heard nothing from the server for {} ms: the connection failed",
               mKey, mPingIntervalMs + mPingTimeoutMs);
    mStatus.store(RAsrEvent::TYPE_CONNECTION_FAIL);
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
    mStatus.store(RAsrEvent::TYPE_CONNECTION_FAIL);
    mShared->ended = true;
    if (!deliver(1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL)) return;
    websocketpp::lib::error_code ec;
    Connection con = mEndpoint->get_con_from_hdl(hdl, ec);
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
    RASR_ERROR("WebSocketClient Fail connection error message {} {}", failureText(con), mKey);
}

void WebSocketClient::Impl::on_close() {
    if (mWatch) mWatch->stop();
    if (mDeclaredDead) return;
    mStatus.store(RAsrEvent::TYPE_CONNECTION_CLOSE);
    mShared->ended = true;
    RASR_INFO("WebSocketClient start closing {}", mKey);
    if (!deliver(0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE)) return;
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
            if (deliver(reply.event)) internal::reportReplyHandled(mKey, reply);
            return;
        case Kind::Start:
            mStartReplies.fetch_add(1);
            mStatus.store(*reply.status);
            if (!deliver(reply.event)) return;
            RASR_INFO("WebSocketClient {} send start command successfully, and trace_id is {}",
                      mKey, reply.traceId);
            break;
        case Kind::End:
            if (!deliver(reply.event)) return;
            RASR_INFO("WebSocketClient {} send end command successfully, and trace_id is {}", mKey,
                      reply.traceId);
            mStatus.store(*reply.status);
            break;
        case Kind::Event:
            logServerEvent(reply.eventName);
            if (reply.status) mStatus.store(*reply.status);
            break;
        case Kind::Result:
        case Kind::Error:
            mStatus.store(*reply.status);
            break;
        case Kind::Unknown:
            RASR_ERROR("Websocketclient {} do not belong to any type: {}", mKey, reply.respType);
            break;
    }
    RASR_INFO("WebSocketClient get parse message {} {} write {}", mKey, internal::resultText(reply),
              mTotalWrite.load());
    const bool carriesResult = reply.kind == Kind::Result || reply.kind == Kind::Error;
    if (carriesResult && !deliver(reply.event)) return;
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
