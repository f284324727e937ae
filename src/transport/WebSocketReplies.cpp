// WebSocketClient: what the connection hears. Its changes (open, fail, close, a silent peer) and
// the service's replies become events and status changes, and a handler that throws ends the
// connection with the fail event (WebSocketClientImpl.h).
// Its lines carry the unit they have always carried.
#define RASR_LOG_UNIT "WebSocketClient"
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "log/Log.h"
#include "protocol/ConnectionFailure.h"
#include "protocol/Handshake.h"
#include "protocol/ReplyEvents.h"
#include "protocol/StreamObserver.h"
#include "transport/ProxyLeg.h"
#include "transport/ProxyTunnel.h"
#include "transport/WebSocketClientImpl.h"
#include "transport/WebsocketppLog.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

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
    // On a runtime: a callback that blocks must not hold the other connections of its loop.
    const internal::LoopPool::InCallback held;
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

// websocketpp ends a connection whose read or write failed at once, but runs its close handler
// only once TLS is shut down; after a reset that met a write still under way, the shutdown's
// close_notify waits for the socket to become writable again, which a reset socket never
// signals, and only websocketpp's shutdown timer ended it 5 s later. Meanwhile the connection
// looked open: every piece written was framed, refused and thrown away. The application hears
// now what it would have heard then, and nothing more of the connection: nobody waits for the
// rest of its end, which its own handlers still finish.
void WebSocketClient::Impl::endedUnderfoot() {
    if (mConnectionOver || mDeclaredDead || !mCon) return;
    RASR_WARN("WebSocketClient {} the connection broke off: {}", mKey,
              mCon->get_ec() ? mCon->get_ec().message() : std::string("closed"));
    // First: the callback may destroy this transport, and whoever it calls must not wait.
    mShared->abandoned = true;
    const connection_hdl hdl = mCon->get_handle();
    if (mThrown.empty()) {
        on_close(hdl);
    } else {
        on_fail(hdl);
    }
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
            // The status first: whoever sees the acknowledgement counted also reads the
            // recognition as open, and so does not send START again for it.
            mRecognitionFailed = false;
            setStatus(*reply.status);
            mStartReplies.fetch_add(1);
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
