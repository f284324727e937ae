// WebSocketClient: launching a connection, its handshake, and the handlers that connect
// websocketpp's events to the transport (WebSocketClientImpl.h).
// Its lines carry the unit they have always carried.
#define RASR_LOG_UNIT "WebSocketClient"
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log/Log.h"
#include "protocol/Handshake.h"
#include "transport/ProxyLeg.h"
#include "transport/ProxyTunnel.h"
#include "transport/WebSocketClientImpl.h"
#include "transport/WebsocketppLog.h"

namespace com {
namespace vessik {
namespace speech {

namespace {

constexpr std::chrono::milliseconds kLaunchPause(35);

}  // namespace

bool pingHandler(connection_hdl, std::string body) {
    RASR_INFO("Get ping message {}", body);
    return true;
}

bool pongHandler(connection_hdl, std::string body) {
    RASR_INFO("Get pong message {}", body);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Handlers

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
    // Weak: the counts hold this function, and must not hold themselves.
    std::weak_ptr<Shared> weak = shared;
    mShared->endedUnderfoot = [this, weak] {
        std::shared_ptr<Shared> counts = weak.lock();
        if (!counts) return;
        std::lock_guard<std::recursive_mutex> lock(counts->handlerMutex);
        if (counts->live()) guarded([&] { endedUnderfoot(); });
    };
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
    // Pieces are small and real-time: one must not wait for the ACK of the one before (Nagle),
    // which the service may delay by tens of milliseconds.
    if (!ec && con) {
        asio::error_code ignored;
        con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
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
    asio::io_context& io = endpoint->get_io_service();
    asio::post(io, [p = std::move(p), endpoint = std::move(endpoint)]() mutable {
        endpoint.reset();
        p.reset();
    });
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
    if (mPool && mPool->inherited()) {
        // Its threads are the parent's: the connection would wait for ever for a loop to run it.
        error = "its runtime was made by another process (fork); make a new one in this process";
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

    Connection con = newConnection(target, error);
    if (!con) {
        return false;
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

// The loop the connection runs on and the connection itself, its TLS peer and its proxy leg;
// null, with the error, when it cannot be made.
WebSocketClient::Impl::Connection WebSocketClient::Impl::newConnection(
    const internal::ServiceUri& target, std::string& error) {
    mLaunchedIn = internal::thisProcess();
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
        return nullptr;
    }
    if (!internal::tunnelThrough(con, mProxy, target.host, error)) {
        return nullptr;
    }
    if (mProxy.enabled) {
        mProxyNotes = internal::watchProxyNotes(con->get_strand(), internal::proxySecrets(mProxy));
    }
    return con;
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

}  // namespace speech
}  // namespace vessik
}  // namespace com
