#include <vessik/speech/WebSocketClient.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <ostream>
#include <set>
#include <streambuf>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "JsonParse.h"
#include "Log.h"
#include "ServiceUri.h"
#include "WebsocketppStatics.h"

namespace com {
namespace vessik {
namespace speech {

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

// How much of a refused upgrade's body goes into the log.
constexpr size_t kRefusalExcerptBytes = 300;

// A byte that would let the URI or a header value end the request line or a header early.
bool hasControlByte(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

using HandshakeHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers the handshake carries besides websocketpp's own: the token, or every header of the
// signed request but Host (the transport writes Host itself, from the URI) and "content-length:
// 0". False when one of them could end the request early or smuggle another header in.
bool handshakeHeaders(const std::string& token, const RequestParams* request, HandshakeHeaders& out,
                      std::string& error) {
    if (request == nullptr) {
        out.emplace_back("X-Auth-Token", token);
    } else {
        for (const Header& h : *request->getHeaders()) {
            const std::string name = h.getKey();
            if (name != "Host") {
                out.emplace_back(name, h.getValue());
            }
        }
        out.emplace_back("content-length", "0");
    }
    for (const auto& h : out) {
        if (h.first.empty() || hasControlByte(h.first) || hasControlByte(h.second) ||
            h.first.find_first_of(" :") != std::string::npos) {
            // Only the name: the value may be a credential.
            error = "malformed handshake header " + h.first;
            return false;
        }
    }
    return true;
}

// The request's Host header in any letter case, or null.
const Header* hostHeaderOf(const RequestParams* request) {
    if (request == nullptr) return nullptr;
    const auto found = request->getHeaders()->find(Header("Host"));
    return found == request->getHeaders()->end() ? nullptr : &*found;
}

context_ptr on_client_tls_init(const std::string& caFile, const std::string& host) {
    RASR_INFO("WebSocketClient begin to Initializing TLS handler {}", "");
    context_ptr ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::sslv23);
    try {
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    } catch (const std::exception& e) {
        RASR_ERROR("WebSocketClient Error in contenxt pointer {}", e.what());
    }

    // A context that cannot verify is never returned: without one the connection is not created.
    asio::error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) {
        RASR_ERROR("WebSocketClient cannot turn on certificate verification {}", ec.message());
        return nullptr;
    }
    if (caFile.empty()) {
        ctx->set_default_verify_paths(ec);
    } else {
        ctx->load_verify_file(caFile, ec);
    }
    if (ec) {
        RASR_ERROR("WebSocketClient cannot load trusted roots {} {}",
                   caFile.empty() ? std::string("(platform defaults)") : caFile, ec.message());
        return nullptr;
    }
    if (!host.empty()) {
        // The name check is part of chain verification, so a mismatch fails the handshake with
        // the same outcome as an untrusted chain.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
        asio::error_code addrEc;
        asio::ip::make_address(host, addrEc);
        int ok = 0;
        if (!addrEc) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        if (ok != 1) {
            RASR_ERROR("WebSocketClient cannot set the expected certificate name {}", host);
            return nullptr;
        }
    }
    return ctx;
}

// websocketpp's error log, line by line, into run.log: the library writes nothing to the
// application's standard streams. The line being assembled is per thread, because the loggers of
// several endpoints may write at once.
class ElogToRunLog : public std::streambuf {
  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            emit(line());
            line().clear();
        } else {
            line() += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
        return n;
    }

  private:
    static std::string& line() {
        thread_local std::string text;
        return text;
    }
    // "[time] [channel] message": the time is the log's own, the channel sets the level.
    static void emit(const std::string& text) {
        std::string rest = text;
        if (!rest.empty() && rest[0] == '[') {
            const size_t end = rest.find("] ");
            if (end != std::string::npos) rest.erase(0, end + 2);
        }
        if (rest.compare(0, 7, "[info] ") == 0) {
            RASR_INFO("WebSocketClient transport {}", rest.substr(7));
        } else {
            RASR_WARN("WebSocketClient transport {}", rest);
        }
    }
};

// The length of the well-formed UTF-8 sequence at `at` and its code point; 0 when the bytes there
// are not one (overlong forms and surrogates included).
size_t utf8Sequence(const std::string& s, size_t at, uint32_t* cp) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = 0;
    uint32_t lo = 0x80;
    uint32_t hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + n > s.size()) return 0;
    uint32_t v = c & (0xFFu >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[at + i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    *cp = v;
    return n;
}

// Code points a terminal acts on or that reorder the text around them: the C1 controls, the
// bidirectional formatting characters and the line and paragraph separators.
bool isFormatting(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `text` fit for one log line: ASCII controls, formatting characters and bytes that are not
// well-formed UTF-8 become '?', and the text is cut at `max` bytes with its full length noted.
std::string printable(const std::string& text, size_t max) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < max) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = utf8Sequence(text, i, &cp);
        if (n == 0 || isFormatting(cp)) {
            out += '?';
            i += n == 0 ? 1 : n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// What the server said when it refused the upgrade, for the log. A server may echo the request,
// so the credentials this request carried are masked wherever the body repeats them.
std::string refusalDetail(int status, std::string body, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = body.find(secret); at != std::string::npos;
             at = body.find(secret, at + 3)) {
            body.replace(at, secret.size(), "***");
        }
    }
    return " (HTTP status " + std::to_string(status) + ", body \"" +
           printable(body, kRefusalExcerptBytes) + "\")";
}

// The connection's error, and for a refused upgrade what the server said.
std::string failureText(const WebSocketClient::client::connection_ptr& con) {
    const std::string error = con->get_ec().message();
    const int http = static_cast<int>(con->get_response_code());
    if (http == 0 || http == 101) return error;
    const std::string authorization = con->get_request_header("Authorization");
    const size_t signature = authorization.find("Signature=");
    const std::vector<std::string> secrets = {
        con->get_request_header("X-Auth-Token"), authorization,
        signature == std::string::npos ? std::string() : authorization.substr(signature + 10)};
    return error + refusalDetail(http, con->get_response().get_body(), secrets);
}

std::ostream* errorLogStream() {
    // Never destroyed: endpoints may log until the very end of the process.
    static ElogToRunLog* buffer = new ElogToRunLog;
    static std::ostream* stream = new std::ostream(buffer);
    return stream;
}

// Member access that tolerates any JSON shape: a value of another type than expected reads as
// absent.
std::string stringMember(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) {
        return std::string();
    }
    const auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || !it->value.IsString()) {
        return std::string();
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

// What the worker thread and the installed handlers still need once the transport may be gone.
struct WebSocketClient::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool loopDone = false;
    // Cleared by a destructor that runs on the worker thread (from within the callback): the
    // handlers still queued on the loop then find nothing to act on.
    std::atomic<bool> alive{true};
    // Set by the worker thread itself before it runs anything, so that a handler can tell it is on
    // that thread even while the launching call is still storing the thread object.
    std::atomic<std::thread::id> worker{};
    // The send queue, in bytes: what the caller handed over that the loop has not yet passed to
    // the connection, and what the connection still held when the loop last looked.
    std::atomic<int64_t> pendingBytes{0};
    std::atomic<int64_t> connectionBytes{0};
    // A fresh look at the connection's queue is already posted to the loop.
    std::atomic<bool> samplePosted{false};
    // The connection is over: whatever was still queued is gone with it.
    std::atomic<bool> ended{false};
};

context_ptr on_client_tls_init() {
    return on_client_tls_init(std::string(), std::string());
}

bool pingHandler(connection_hdl, std::string body) {
    RASR_INFO("Get ping message {}", body);
    return true;
}

bool pongHandler(connection_hdl, std::string body) {
    RASR_INFO("Get pong message {}", body);
    return true;
}

WebSocketClient::WebSocketClient(const std::string& key)
    : mEndpoint(std::make_shared<client>()),
      mShared(std::make_shared<Shared>()),
      mStatus(RAsrEvent::TYPE_CONNECTION_INIT),
      mKey(key),
      mTotalWrite(0),
      mMaxQueued(kDefaultMaxQueued) {
    internal::primeWebsocketppStatics();
    mEndpoint->clear_access_channels(websocketpp::log::alevel::all);
    mEndpoint->get_elog().set_ostream(errorLogStream());
    mEndpoint->set_tls_init_handler([this](connection_hdl) { return makeTlsContext(); });
    mEndpoint->init_asio();
    mStrand.reset(new asio::strand<asio::io_context::executor_type>(
        asio::make_strand(mEndpoint->get_io_service())));

    std::shared_ptr<Shared> shared = mShared;
    mEndpoint->set_message_handler([this, shared](connection_hdl hdl, message_ptr msg) {
        if (shared->alive) on_message(hdl, msg);
    });
    mEndpoint->set_open_handler([this, shared](connection_hdl hdl) {
        if (shared->alive) on_open(hdl);
    });
    mEndpoint->set_close_handler([this, shared](connection_hdl hdl) {
        if (shared->alive) on_close(hdl);
    });
    mEndpoint->set_fail_handler([this, shared](connection_hdl hdl) {
        if (shared->alive) on_fail(hdl);
    });
    mEndpoint->set_ping_handler(&pingHandler);
    mEndpoint->set_pong_handler(
        [](connection_hdl hdl, std::string body) { pongHandler(hdl, std::move(body)); });
}

WebSocketClient::~WebSocketClient() {
    try {
        RASR_INFO("WebSocketClient begin to destory close client {}", mKey);
        shutdownConnection();
        RASR_INFO("WebSocketClient close end {}", mKey);
        joinWorker();
        RASR_INFO("WebSocketClient thread end {}", mKey);
        endDropEpisode();
    } catch (...) {
        RASR_ERROR("WebSocketClient Error in destory", "");
    }
    if (mRunThread && mRunThread->joinable()) {
        // Only reached when the join above was impossible (own thread) or threw: the thread holds
        // its own references to everything it still touches.
        mRunThread->detach();
    }
    mShared->alive = false;
}

void WebSocketClient::setCaFile(const std::string& path) {
    mCaFile = path;
}

void WebSocketClient::setMessageHandler(CallBackFunction func) {
    mCallback = std::move(func);
}

bool WebSocketClient::isOk() {
    const int s = mStatus.load();
    return s == RAsrEvent::TYPE_CONNECTION_OPEN || s == RAsrEvent::TYPE_SENTENCESTART;
}

int WebSocketClient::get_status() {
    return mStatus.load();
}

int64_t WebSocketClient::get_start_count() {
    return mStartReplies.load();
}

context_ptr WebSocketClient::makeTlsContext() {
    return on_client_tls_init(mCaFile, mTlsHost);
}

bool WebSocketClient::start(std::string uri, std::string token) {
    std::string error;
    if (!launch(uri, token, nullptr, error)) {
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

bool WebSocketClient::startAKSK(const std::string& uri, RequestParams* request,
                                const std::string& /*content*/) {
    std::string error = "no request description";
    if (request == nullptr || !launch(uri, std::string(), request, error)) {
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

bool WebSocketClient::launch(const std::string& uri, const std::string& token,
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
    // The TLS context is made while the connection is created, before the connection knows its
    // URI, so the host it must be verified against is taken from the URI here.
    mTlsHost = target.hostName;

    HandshakeHeaders headers;
    if (!handshakeHeaders(token, request, headers, error)) {
        return false;
    }
    const Header* signedHost = hostHeaderOf(request);
    if (signedHost != nullptr && signedHost->getValue() != target.hostHeader) {
        RASR_WARN("WebSocketClient {} request signed for Host {} but the handshake sends Host {}",
                  mKey, signedHost->getValue(), target.hostHeader);
    }

    websocketpp::lib::error_code ec;
    client::connection_ptr con =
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
    return true;
}

connection_hdl WebSocketClient::currentConnection() {
    std::lock_guard<std::mutex> lock(mConnMutex);
    return mConn;
}

bool WebSocketClient::write(const void* payload, size_t len) {
    if (!isOk()) {
        RASR_ERROR("WebSocketClient is not conn ,do not send text {}", mKey);
        return false;
    }
    // Waiting for room would block the application's capture; holding everything would let a
    // stalled connection take all memory. Audio over the bound is dropped instead.
    const size_t queued = get_queued_bytes();
    if (queued > 0 && (len > mMaxQueued || queued > mMaxQueued - len)) {
        noteDropped(queued, len);
        return false;
    }
    endDropEpisode();
    mTotalWrite.fetch_add(static_cast<int64_t>(len));
    // Throws websocketpp's exception when the connection is gone.
    client::connection_ptr con = mEndpoint->get_con_from_hdl(currentConnection());
    queueSend(std::move(con), std::string(static_cast<const char*>(payload), len),
              websocketpp::frame::opcode::binary);
    return true;
}

void WebSocketClient::noteDropped(size_t queued, size_t len) {
    if (mDroppedPieces == 0) {
        RASR_WARN(
            "WebSocketClient {} send queue full ({} bytes queued, limit {}): audio is dropped "
            "until it drains",
            mKey, queued, mMaxQueued);
    }
    ++mDroppedPieces;
    mDroppedBytes += len;
}

void WebSocketClient::endDropEpisode() {
    if (mDroppedPieces == 0) return;
    RASR_WARN("WebSocketClient {} dropped {} audio pieces ({} bytes) while the send queue was full",
              mKey, mDroppedPieces, mDroppedBytes);
    mDroppedPieces = 0;
    mDroppedBytes = 0;
}

size_t WebSocketClient::get_queued_bytes() {
    if (mShared->ended) return 0;
    requestQueueSample();
    const int64_t n = mShared->pendingBytes.load() + mShared->connectionBytes.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void WebSocketClient::set_max_queued_bytes(size_t bytes) {
    mMaxQueued = bytes;
}

size_t WebSocketClient::get_max_queued_bytes() const {
    return mMaxQueued;
}

// The connection's own queue can only be read on the loop, and it shrinks there without telling
// anyone: a reader asks the loop for a fresh look, at most one request at a time.
void WebSocketClient::requestQueueSample() {
    if (mShared->samplePosted.exchange(true)) return;
    websocketpp::lib::error_code ec;
    client::connection_ptr con = mEndpoint->get_con_from_hdl(currentConnection(), ec);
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

void WebSocketClient::writeText(const std::string& msg) {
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
void WebSocketClient::queueSend(client::connection_ptr con, std::string payload,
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

bool WebSocketClient::onWorkerThread() const {
    return std::this_thread::get_id() == mShared->worker.load();
}

void WebSocketClient::shutdownConnection() {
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

void WebSocketClient::joinWorker() {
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

bool WebSocketClient::deliver(int code, const std::string& text, int type) {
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

void WebSocketClient::on_open(connection_hdl hdl) {
    RASR_INFO("WebSocketClient opening {}", mKey);
    {
        std::lock_guard<std::mutex> lock(mConnMutex);
        mConn = hdl;
        mOpened = true;
    }
    if (!deliver(0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN)) return;
    RASR_INFO("WebSocketClient {} open success", mKey);
    mStatus.store(RAsrEvent::TYPE_CONNECTION_OPEN);
}

void WebSocketClient::on_fail(connection_hdl hdl) {
    mStatus.store(RAsrEvent::TYPE_CONNECTION_FAIL);
    mShared->ended = true;
    if (!deliver(1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL)) return;
    websocketpp::lib::error_code ec;
    client::connection_ptr con = mEndpoint->get_con_from_hdl(hdl, ec);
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

void WebSocketClient::on_close(connection_hdl) {
    mStatus.store(RAsrEvent::TYPE_CONNECTION_CLOSE);
    mShared->ended = true;
    RASR_INFO("WebSocketClient start closing {}", mKey);
    if (!deliver(0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE)) return;
    RASR_INFO("WebSocketClient closed successfully {}", mKey);
}

void WebSocketClient::on_message(connection_hdl, message_ptr msg) {
    if (!msg) {
        return;
    }
    const std::string& payload = msg->get_payload();
    RASR_INFO("WebSocketClient get message {} {} write {}", mKey, payload, mTotalWrite.load());

    rapidjson::Document doc;
    if (!internal::parseJson(doc, payload)) {
        RASR_WARN("WebSocketClient get not json message {} {}", mKey, payload);
        deliver(1, payload, RAsrEvent::TYPE_CONNECTION_FAIL);
        return;
    }

    // Replies of an unexpected shape never stop the loop: every member's type is checked before
    // it is read. A document that is not an object, or has no string "resp_type", is handled as
    // a reply of unknown kind; a missing or non-string text member ("trace_id", "EVENT",
    // "error_code", "error_msg", "text") reads as empty; a "segments" element that is not an
    // object is skipped; "is_final" counts as true only when it is the boolean true; a segment
    // without an object "result" contributes its label and an empty text.
    const std::string respType = stringMember(doc, "resp_type");
    const std::string traceId = stringMember(doc, "trace_id");
    std::string result;

    if (respType == "START") {
        mStartReplies.fetch_add(1);
        mStatus.store(RAsrEvent::TYPE_SENTENCESTART);
        if (!deliver(0, "session started", RAsrEvent::TYPE_SENTENCESTART)) return;
        RASR_INFO("WebSocketClient {} send start command successfully, and trace_id is {}", mKey,
                  traceId);
    } else if (respType == "EVENT") {
        const std::string name = stringMember(doc, "EVENT");
        if (name == "EXCEEDED_AUDIO") {
            RASR_WARN(
                "Websocketclient {} the duration of the audio is too long, the rest will not be "
                "recognized",
                mKey);
            mStatus.store(RAsrEvent::TYPE_SENTENCEEND);
        } else if (name == "EXCEEDED_SILENCE") {
            RASR_WARN(
                "Websocketclient {} silent time is too long, the audio will not be recognized",
                mKey);
            mStatus.store(RAsrEvent::TYPE_CONNECTION_FAIL);
        } else if (name == "VOICE_END") {
            RASR_WARN("Websocketclient {} detect voice end, the rest will not be recognized", mKey);
            mStatus.store(RAsrEvent::TYPE_SENTENCEEND);
        }
    } else if (respType == "RESULT") {
        mStatus.store(RAsrEvent::TYPE_SENTENCESTART);
        const auto segments = doc.FindMember("segments");
        if (segments != doc.MemberEnd() && segments->value.IsArray()) {
            const rapidjson::Value& list = segments->value;
            for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
                const rapidjson::Value& segment = list[i];
                if (!segment.IsObject()) {
                    continue;
                }
                const auto isFinal = segment.FindMember("is_final");
                const bool final = isFinal != segment.MemberEnd() && isFinal->value.IsBool() &&
                                   isFinal->value.GetBool();
                result += final ? "FINAL " : "INTER ";
                const auto res = segment.FindMember("result");
                if (res != segment.MemberEnd()) {
                    result += stringMember(res->value, "text");
                }
            }
        }
    } else if (respType == "END") {
        if (!deliver(0, "session end", RAsrEvent::TYPE_SENTENCEEND)) return;
        RASR_INFO("WebSocketClient {} send end command successfully, and trace_id is {}", mKey,
                  traceId);
        mStatus.store(RAsrEvent::TYPE_SENTENCEEND);
    } else if (respType == "ERROR") {
        mStatus.store(RAsrEvent::TYPE_CONNECTION_FAIL);
        result += "ERROR ";
        result += stringMember(doc, "error_code");
        result += " ";
        result += stringMember(doc, "error_msg");
    } else {
        RASR_ERROR("Websocketclient {} do not belong to any type: {}", mKey, respType);
    }

    RASR_INFO("WebSocketClient get parse message {} {} write {}", mKey, result, mTotalWrite.load());
    if (!result.empty()) {
        deliver(0, result, RAsrEvent::TYPE_SENTENCESTART);
    }
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
