// WebSocketClient: construction, destruction and the settings. The connection's phases are in
// the units WebSocketClientImpl.h names.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <vessik/speech/RAsrRuntime.h>

#include "log/Log.h"
#include "transport/TlsContextCache.h"
#include "transport/WebSocketClientImpl.h"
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

// ---------------------------------------------------------------------------------------------
// Construction and destruction

WebSocketClient::Impl::Impl(const std::string& key)
    : mEndpoint(std::make_shared<client>()),
      mShared(std::make_shared<Shared>()),
      mStatus(RAsrEvent::TYPE_CONNECTION_INIT),
      mKey(key),
      mTotalWrite(0),
      mQueue(mKey, *mEndpoint, mShared, [this] { return currentConnection(); }) {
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

WebSocketClient::WebSocketClient(const std::string& key) : mImpl(new Impl(key)) {
    mImpl->installHandlers();
}

WebSocketClient::~WebSocketClient() {
    if (mImpl->refusedAsInherited("destroyed")) {
        // Its loop's thread, the endpoint and the state the handlers share belong to the parent,
        // which may have been inside any of them at the fork: they are left behind, unfreed.
        (void)mImpl.release();
        return;
    }
    Impl& d = *mImpl;
    try {
        RASR_INFO("WebSocketClient begin to destory close client {}", d.mKey);
        d.shutdownConnection();
        RASR_INFO("WebSocketClient close end {}", d.mKey);
        d.joinWorker();
        RASR_INFO("WebSocketClient thread end {}", d.mKey);
        d.mQueue.endDropEpisode();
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

// In a child of fork, `what` is done to the parent's transport without touching it.
bool WebSocketClient::Impl::refusedAsInherited(const char* what) const {
    if (!inherited()) return false;
    RASR_WARN(
        "WebSocketClient {} {} in a child of the process that started it (fork): its "
        "connection is that process's and is left alone",
        mKey, what);
    return true;
}

bool WebSocketClient::Impl::isOk() const {
    if (inherited()) return false;
    const int s = mStatus.load();
    return (s == RAsrEvent::TYPE_CONNECTION_OPEN || s == RAsrEvent::TYPE_SENTENCESTART) &&
           !mRecognitionFailed.load();
}

bool WebSocketClient::recognition_failed() {
    return mImpl->mRecognitionFailed.load();
}

int WebSocketClient::get_status() {
    // No connection of this process: a rebuild (the next write) makes one of its own.
    if (mImpl->inherited()) return RAsrEvent::TYPE_CONNECTION_CLOSE;
    return mImpl->mStatus.load();
}

int64_t WebSocketClient::get_start_count() {
    return mImpl->mStartReplies.load();
}

size_t WebSocketClient::get_queued_bytes() {
    // Counting would ask the parent's loop for a look.
    if (mImpl->inherited()) return 0;
    return mImpl->mQueue.queuedBytes();
}

void WebSocketClient::set_max_queued_bytes(size_t bytes) {
    mImpl->mQueue.maxQueued = bytes;
}

size_t WebSocketClient::get_max_queued_bytes() const {
    return mImpl->mQueue.maxQueued;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
