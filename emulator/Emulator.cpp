#include "Emulator.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "Auth.h"
#include "Engine.h"
#include "JsonParse.h"
#include "Records.h"
#include "StreamLogic.h"
#include "WebsocketppStatics.h"
#include "WorkerPool.h"

namespace rasr_emulator {

namespace {

// websocketpp's parser folds headers into a case-insensitive map; tests need them in wire order
// with duplicates, so the request keeps the raw head as it arrives.
class RecordingRequest : public websocketpp::http::parser::request {
  public:
    size_t consume(const char* buf, size_t len) {
        const size_t n = websocketpp::http::parser::request::consume(buf, len);
        if (!mHeadDone) {
            mRaw.append(buf, n);
            const size_t end = mRaw.find("\r\n\r\n");
            if (end != std::string::npos) {
                mRaw.resize(end);
                mHeadDone = true;
            }
        }
        return n;
    }
    const std::string& rawHead() const { return mRaw; }

  private:
    std::string mRaw;
    bool mHeadDone = false;
};

// websocketpp serves one HTTP request per connection and ends it after any reply that is not an
// upgrade (its own 400s included). Without saying so, keep-alive clients would send their next
// request into a connection that is going away.
class ClosingResponse : public websocketpp::http::parser::response {
  public:
    std::string raw() const {
        if (get_status_code() == websocketpp::http::status_code::switching_protocols) {
            return response::raw();
        }
        response copy(*this);
        copy.replace_header("Connection", "close");
        return copy.raw();
    }
};

struct ServerConfig : public websocketpp::config::asio_tls {
    typedef ServerConfig type;
    typedef websocketpp::config::asio_tls base;
    typedef RecordingRequest request_type;
    typedef ClosingResponse response_type;
    struct transport_config : public base::transport_config {
        typedef RecordingRequest request_type;
        typedef ClosingResponse response_type;
        // After the close handshake, the TLS close_notify exchange is all that is left; peers
        // that never send theirs would otherwise hold the connection (and its record) for 5 s.
        static const long timeout_socket_shutdown = 300;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<ServerConfig>;
using ConnPtr = Server::connection_ptr;
using Hdl = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;

void splitHead(const std::string& raw, std::string* requestLine, HeaderList* headers) {
    size_t pos = raw.find("\r\n");
    *requestLine = raw.substr(0, pos);
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        pos = raw.find("\r\n", start);
        const std::string line = raw.substr(start, pos == std::string::npos ? pos : pos - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        const size_t b = value.find_first_not_of(" \t");
        const size_t e = value.find_last_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        headers->emplace_back(line.substr(0, colon), value);
    }
}

std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 1;
    if (path.empty() || path[0] != '/') return parts;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool base64Decode(const std::string& in, std::string* out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    out->clear();
    out->reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : in) {
        if (c == '\r' || c == '\n' || c == ' ') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0) return false;  // data after padding
        const int v = value(c);
        if (v < 0) return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return pad <= 2 && bits < 6;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    const time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm utc {};
    gmtime_r(&tt, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    return buf;
}

std::string toLowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Log-safe copy of a header value: credentials never reach a log line.
std::string maskHeader(const std::string& name, const std::string& value) {
    const std::string lower = toLowerAscii(name);
    if (lower == "x-auth-token" || lower == "x-subject-token") return "***";
    if (lower == "authorization") {
        const size_t sig = value.find("Signature=");
        return sig == std::string::npos ? std::string("***")
                                        : value.substr(0, sig) + "Signature=***";
    }
    return value;
}

const char* const kModes[] = {"short-stream", "continue-stream", "sentence-stream"};

// What a decoder job holds besides its payload (closure, function object, string), counted
// against the backlog so that a flood of tiny messages is bounded too.
constexpr size_t kJobCost = 256;

}  // namespace

class Emulator::Impl {
  public:
    explicit Impl(Config config)
        : mConfig(std::move(config)),
          mFaults(mConfig.faults),
          mRecords(mConfig.maxRecords, mConfig.maxRecordBytes) {}
    ~Impl() { stop(); }

    bool start(std::string* error);
    void stop();

    uint16_t port() const { return mPort.load(); }

    std::vector<ConnectionRecord> connections() const { return mRecords.connections(); }
    std::vector<HttpRecord> httpRequests() const { return mRecords.httpRequests(); }
    Stats stats() const;
    std::string issueToken(const std::string& user, int lifetime) {
        for (const Account& a : mConfig.accounts) {
            if (a.user == user) return mTokens.issue(a, lifetime);
        }
        return std::string();
    }
    void setFaults(const Faults& f) {
        std::lock_guard<std::mutex> lock(mFaultMutex);
        mFaults = f;
    }
    Faults faults() const {
        std::lock_guard<std::mutex> lock(mFaultMutex);
        return mFaults;
    }

  private:
    struct Outgoing {
        std::string text;
        bool stamp = false;
        Clock::time_point due;
    };

    // Shared by a connection and its decoder jobs, which may outlive it.
    struct DecoderFeed {
        std::atomic<size_t> backlog{0};  // bytes posted, not yet decoded
        std::atomic<bool> cancelled{false};
    };

    struct Session {
        Hdl hdl;
        uint64_t record = 0;
        int id = 0;
        Faults faults;
        std::shared_ptr<StreamLogic> logic;
        std::shared_ptr<SerialQueue> queue;  // null: the logic runs on the network thread
        std::shared_ptr<DecoderFeed> feed;   // with `queue`
        int audioMessages = 0;
        size_t texts = 0, binaries = 0;
        bool gone = false;
        std::unique_ptr<asio::steady_timer> idleTimer, sendTimer, resumeTimer, pressureTimer;
        std::deque<Outgoing> pending;
        size_t pendingBytes = 0;
        bool sendArmed = false;
        uint64_t audioBytes = 0;
        bool faultPaused = false;  // stopReadingMs
        bool pressured = false;    // back-pressure: too much unsent or undecoded
        bool refusing = false;     // audio refused for the backlog; until the next text message
        ConnPtr paused;            // set while reading is paused
    };
    using SessionPtr = std::shared_ptr<Session>;
    using DecoderWork = std::function<void(StreamLogic&, std::vector<Reply>&)>;

    void log(const std::string& line) {
        if (!mConfig.logRequests && !mConfig.trace) return;
        if (mConfig.logSink) {
            mConfig.logSink(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void trace(const std::string& line) {
        if (mConfig.trace) log(line);
    }

    void accept();
    void onAccepted(const ConnPtr& con, const asio::error_code& ec);
    void pauseAccepting(const asio::error_code& ec);
    bool onValidate(Hdl hdl);
    void onOpen(Hdl hdl);
    void onClosed(Hdl hdl, bool failed);
    void onMessage(Hdl hdl, Server::message_ptr msg);
    void onPing(Hdl hdl);
    void onHttp(Hdl hdl);
    void shutdownOnIo();

    SessionPtr session(Hdl hdl) {
        auto it = mSessions.find(hdl);
        return it == mSessions.end() ? nullptr : it->second;
    }
    void armIdle(const SessionPtr& s);
    void recordMessage(const SessionPtr& s, bool text, const std::string& payload);
    void pauseAfterStart(const SessionPtr& s);
    void toDecoder(const SessionPtr& s, bool text, const std::string& payload);
    void postToDecoder(const SessionPtr& s, size_t cost, DecoderWork work);
    size_t queued(const Session& s) const;
    void notePeak(std::atomic<size_t>& peak, size_t value);
    void checkPressure(const SessionPtr& s);
    void watchPressure(const SessionPtr& s);
    void updateReading(const SessionPtr& s);
    void deliver(const SessionPtr& s, const std::vector<Reply>& replies);
    void enqueue(const SessionPtr& s, Outgoing out);
    void flushDue(const SessionPtr& s);
    void sendNow(const SessionPtr& s, const Outgoing& out);
    void faultClose(const SessionPtr& s);

    std::string authenticate(const std::string& method, const std::string& target,
                             const HeaderList& headers, const std::string& body,
                             const std::string& project, std::string* how);
    void httpReply(const ConnPtr& con, uint64_t record, int status, const std::string& body,
                   const HeaderList& extra, bool deferred, int delayMs);
    void identity(const ConnPtr& con, uint64_t record, const std::string& body, int delayMs);
    void shortAudio(const ConnPtr& con, uint64_t record, const std::string& project,
                    const HeaderList& headers, int delayMs);

    Config mConfig;
    mutable std::mutex mFaultMutex;
    Faults mFaults;
    TokenStore mTokens;
    std::shared_ptr<EngineFactory> mEngine;
    std::unique_ptr<WorkerPool> mPool;
    RecordBook mRecords;

    // Written on the network thread (the backlog also by the decoder threads), read by stats().
    std::atomic<size_t> mPeakQueued{0}, mBacklog{0}, mPeakBacklog{0};
    std::atomic<uint64_t> mReadPauses{0}, mBacklogRefusals{0}, mAcceptPauses{0};

    std::atomic<uint16_t> mPort{0};
    std::atomic<bool> mRunning{false};
    mutable std::mutex mLifeMutex;  // mIo against stats() while stop() tears it down
    std::unique_ptr<asio::io_context> mIo;
    std::unique_ptr<Server> mServer;
    std::unique_ptr<asio::ip::tcp::acceptor> mAcceptor;
    std::unique_ptr<asio::steady_timer> mAcceptTimer;
    std::shared_ptr<asio::ssl::context> mTls;
    X509* mOtherCert = nullptr;
    EVP_PKEY* mOtherKey = nullptr;
    STACK_OF(X509) * mOtherChain = nullptr;
    std::thread mThread;
    std::future<void> mThreadDone;

    // Network thread only:
    std::map<Hdl, SessionPtr, std::owner_less<Hdl>> mSessions;
    std::vector<ConnPtr> mSilent;  // accepted, never handshaken (fault)
    int mNextId = 0;
    int mAcceptDelayMs = 0;  // > 0 while accepting waits for descriptors
    bool mStopping = false;
};

bool Emulator::Impl::start(std::string* error) {
    auto fail = [error](const std::string& e) {
        if (error != nullptr) *error = e;
        return false;
    };
    if (mRunning) return fail("already running");
    if (mConfig.certFile.empty() || mConfig.keyFile.empty()) {
        return fail("a server certificate and key are required");
    }
    try {
        mTls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        mTls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        mTls->use_certificate_chain_file(mConfig.certFile);
        mTls->use_private_key_file(mConfig.keyFile, asio::ssl::context::pem);
    } catch (const std::exception& e) {
        return fail("cannot load the server certificate or key: " + std::string(e.what()));
    }
    if (!mConfig.wrongHostCertFile.empty()) {
        FILE* f = std::fopen(mConfig.wrongHostCertFile.c_str(), "r");
        if (f != nullptr) {
            mOtherCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
            mOtherChain = sk_X509_new_null();
            while (X509* extra = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
                sk_X509_push(mOtherChain, extra);
            }
            std::fclose(f);
        }
        FILE* k = std::fopen(mConfig.wrongHostKeyFile.c_str(), "r");
        if (k != nullptr) {
            mOtherKey = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
            std::fclose(k);
        }
        if (mOtherCert == nullptr || mOtherKey == nullptr) {
            return fail("cannot load the wrong-host certificate or key");
        }
    }
    if (mConfig.engine == Engine::Probe) {
        mEngine = makeProbeEngine();
    } else {
        std::string err;
        mEngine = makePocketsphinxEngine(mConfig.modelDir, &err);
        if (!mEngine) return fail(err);
    }
    if (mEngine->slow()) {
        int n = mConfig.decoderThreads;
        if (n <= 0) n = std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
        mPool = std::make_unique<WorkerPool>(n);
    }

    com::vessik::speech::internal::primeWebsocketppStatics();
    mIo = std::make_unique<asio::io_context>();
    mServer = std::make_unique<Server>();
    mServer->clear_access_channels(websocketpp::log::alevel::all);
    mServer->clear_error_channels(websocketpp::log::elevel::all);
    try {
        mServer->init_asio(mIo.get());
    } catch (const std::exception& e) {
        return fail(std::string("websocket server setup failed: ") + e.what());
    }
    mServer->set_close_handshake_timeout(2000);
    mServer->set_open_handshake_timeout(10000);
    auto tls = mTls;
    mServer->set_tls_init_handler([tls](Hdl) { return tls; });
    mServer->set_validate_handler([this](Hdl h) { return onValidate(h); });
    mServer->set_open_handler([this](Hdl h) { onOpen(h); });
    mServer->set_close_handler([this](Hdl h) { onClosed(h, false); });
    mServer->set_fail_handler([this](Hdl h) { onClosed(h, true); });
    mServer->set_message_handler([this](Hdl h, Server::message_ptr m) { onMessage(h, m); });
    mServer->set_http_handler([this](Hdl h) { onHttp(h); });
    mServer->set_ping_handler([this](Hdl h, std::string) {
        onPing(h);
        return true;  // answered with a pong, as the protocol requires
    });

    try {
        asio::ip::tcp::endpoint ep(asio::ip::make_address(mConfig.listenAddress), mConfig.port);
        mAcceptor = std::make_unique<asio::ip::tcp::acceptor>(*mIo);
        mAcceptor->open(ep.protocol());
        mAcceptor->set_option(asio::socket_base::reuse_address(true));
        mAcceptor->bind(ep);
        mAcceptor->listen(asio::socket_base::max_listen_connections);
        mPort = mAcceptor->local_endpoint().port();
        mAcceptTimer = std::make_unique<asio::steady_timer>(*mIo);
    } catch (const std::exception& e) {
        mAcceptor.reset();
        return fail("cannot listen on " + mConfig.listenAddress + ":" +
                    std::to_string(mConfig.port) + ": " + e.what());
    }
    accept();
    std::promise<void> done;
    mThreadDone = done.get_future();
    mRunning = true;
    mThread = std::thread([this, d = std::move(done)]() mutable {
        for (;;) {
            try {
                mIo->run();
                break;
            } catch (const std::exception& e) {
                log(std::string("network thread: ") + e.what());
            }
        }
        d.set_value();
    });
    log("listening on " + mConfig.listenAddress + ":" + std::to_string(mPort.load()));
    return true;
}

void Emulator::Impl::stop() {
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (mRunning.exchange(false)) {
        if (mPool) mPool->shutdown();
        asio::post(*mIo, [this] { shutdownOnIo(); });
        if (mThreadDone.wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
            mIo->stop();
        }
        mThread.join();
        mSessions.clear();
        mSilent.clear();
        mAcceptTimer.reset();
        mAcceptor.reset();
        mServer.reset();
        mIo.reset();
        mPool.reset();
    }
    if (mOtherCert != nullptr) X509_free(mOtherCert);
    if (mOtherKey != nullptr) EVP_PKEY_free(mOtherKey);
    if (mOtherChain != nullptr) sk_X509_pop_free(mOtherChain, X509_free);
    mOtherCert = nullptr;
    mOtherKey = nullptr;
    mOtherChain = nullptr;
}

Stats Emulator::Impl::stats() const {
    Stats st;
    st.recordBytes = mRecords.bytes();
    st.peakQueuedBytes = mPeakQueued;
    st.decoderBacklogBytes = mBacklog;
    st.peakDecoderBacklogBytes = mPeakBacklog;
    st.readPauses = mReadPauses;
    st.backlogRefusals = mBacklogRefusals;
    st.acceptPauses = mAcceptPauses;
    // What websocketpp still holds is known on the network thread only.
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (!mRunning) return st;
    auto total = std::make_shared<std::promise<size_t>>();
    std::future<size_t> result = total->get_future();
    asio::post(*mIo, [this, total] {
        size_t n = 0;
        for (const auto& entry : mSessions) n += queued(*entry.second);
        total->set_value(n);
    });
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        st.queuedBytes = result.get();
    }
    return st;
}

void Emulator::Impl::shutdownOnIo() {
    mStopping = true;
    asio::error_code ec;
    if (mAcceptor) mAcceptor->close(ec);
    if (mAcceptTimer) mAcceptTimer->cancel();
    for (auto& con : mSilent) con->get_raw_socket().close(ec);
    mSilent.clear();
    for (auto& entry : mSessions) {
        Session& s = *entry.second;
        s.idleTimer->cancel();
        s.sendTimer->cancel();
        s.resumeTimer->cancel();
        s.pressureTimer->cancel();
        s.faultPaused = s.pressured = false;
        if (s.paused) {
            s.paused->resume_reading();
            s.paused.reset();
        }
        websocketpp::lib::error_code wec;
        mServer->close(s.hdl, websocketpp::close::status::going_away, "emulator stopping", wec);
    }
    // Whatever else is pending (accept cancellation, half-finished HTTP exchanges) is not worth
    // waiting for once every WebSocket peer has had its close handshake.
    if (mSessions.empty()) mIo->stop();
}

void Emulator::Impl::accept() {
    if (mStopping || !mAcceptor || !mAcceptor->is_open()) return;
    websocketpp::lib::error_code wec;
    ConnPtr con = mServer->get_connection();
    if (!con) return;
    mAcceptor->async_accept(con->get_raw_socket(),
                            [this, con](const asio::error_code& ec) { onAccepted(con, ec); });
}

namespace {

bool outOfDescriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           (ec.category() == asio::system_category() && ec.value() == ENFILE);
}

}  // namespace

void Emulator::Impl::onAccepted(const ConnPtr& con, const asio::error_code& ec) {
    if (ec) {
        con->terminate(websocketpp::lib::error_code());
        if (ec == asio::error::operation_aborted) return;
        if (outOfDescriptors(ec)) {
            pauseAccepting(ec);
        } else {
            accept();
        }
        return;
    }
    mAcceptDelayMs = 0;
    const Faults f = faults();
    if (f.silentHandshake) {
        trace("tcp connection held without a TLS handshake (fault)");
        mSilent.push_back(con);
    } else {
        if (f.wrongHostCertificate && mOtherCert != nullptr) {
            SSL* ssl = con->get_socket().native_handle();
            SSL_use_cert_and_key(ssl, mOtherCert, mOtherKey, mOtherChain, 1);
        }
        con->start();
    }
    accept();
}

// The peer stays in the listen queue, so the listening socket stays readable: retrying at once
// would spin until a descriptor frees up.
void Emulator::Impl::pauseAccepting(const asio::error_code& ec) {
    if (mAcceptDelayMs == 0) {
        log("accept failed (" + ec.message() + "), retrying in 50 ms, then less often up to 1 s");
    }
    mAcceptDelayMs = mAcceptDelayMs == 0 ? 50 : std::min(1000, mAcceptDelayMs * 2);
    ++mAcceptPauses;
    mAcceptTimer->expires_after(std::chrono::milliseconds(mAcceptDelayMs));
    mAcceptTimer->async_wait([this](const asio::error_code& e) {
        if (!e) accept();
    });
}

std::string Emulator::Impl::authenticate(const std::string& method, const std::string& target,
                                         const HeaderList& headers, const std::string& body,
                                         const std::string& project, std::string* how) {
    int count = 0;
    const std::string* token = findHeader(headers, "X-Auth-Token", &count);
    if (token != nullptr) {
        *how = "token";
        if (count > 1) return "more than one X-Auth-Token header";
        return mTokens.check(*token, project);
    }
    *how = "signature";
    SignedRequest req;
    req.method = method;
    req.target = target;
    req.headers = &headers;
    req.body = &body;
    return verifySignature(req, mConfig.keys, mConfig.maxClockSkewSeconds);
}

bool Emulator::Impl::onValidate(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    ConnectionRecord rec;
    splitHead(req.rawHead(), &rec.requestLine, &rec.headers);
    const std::string target = req.get_uri();
    const Faults f = faults();

    int status = 101;
    std::string code, message, how;
    Mode mode = Mode::Short;
    const std::vector<std::string> parts = pathParts(pathOf(target));
    bool pathOk = parts.size() == 4 && parts[0] == "v1" && !parts[1].empty() && parts[2] == "rasr";
    if (pathOk) {
        if (parts[3] == kModes[0]) {
            mode = Mode::Short;
        } else if (parts[3] == kModes[1]) {
            mode = Mode::Continue;
        } else if (parts[3] == kModes[2]) {
            mode = Mode::Sentence;
        } else {
            pathOk = false;
        }
    }
    if (f.refuseUpgradeStatus > 0) {
        status = f.refuseUpgradeStatus;
        code = "RASR." + std::to_string(status);
        message = "upgrade refused (fault injection)";
    } else if (!pathOk) {
        status = 404;
        code = kNotFoundCode;
        message = "no streaming endpoint at " + pathOf(target) +
                  " (use /v1/{project}/rasr/short-stream, continue-stream or sentence-stream)";
    } else if (req.get_method() != "GET") {
        status = 405;
        code = kMethodCode;
        message = "the upgrade must be a GET";
    } else {
        const std::string why =
            authenticate(req.get_method(), target, rec.headers, std::string(), parts[1], &how);
        if (!why.empty()) {
            status = 401;
            code = kAuthCode;
            message = why;
        }
    }
    rec.upgradeStatus = status;
    rec.closed = status != 101;  // a refused upgrade ends the connection with the reply
    const int id = ++mNextId;
    std::string line = "ws #" + std::to_string(id) + " " + con->get_remote_endpoint() + " " +
                       rec.requestLine + " -> " + std::to_string(status);
    line += status == 101 ? " (" + how + ")" : " (" + message + ")";
    log(line);
    for (const auto& h : rec.headers)
        trace("  > " + h.first + ": " + maskHeader(h.first, h.second));
    const uint64_t index = mRecords.add(std::move(rec));

    if (status != 101) {
        con->set_status(static_cast<websocketpp::http::status_code::value>(status));
        con->set_body(errorBody(code, message));
        con->append_header("Content-Type", "application/json");
        return false;
    }
    auto s = std::make_shared<Session>();
    s->hdl = hdl;
    s->record = index;
    s->id = id;
    s->faults = f;
    s->logic = std::make_shared<StreamLogic>(mode, mEngine);
    if (mPool) {
        s->queue = std::make_shared<SerialQueue>(*mPool);
        s->feed = std::make_shared<DecoderFeed>();
    }
    s->idleTimer = std::make_unique<asio::steady_timer>(*mIo);
    s->sendTimer = std::make_unique<asio::steady_timer>(*mIo);
    s->resumeTimer = std::make_unique<asio::steady_timer>(*mIo);
    s->pressureTimer = std::make_unique<asio::steady_timer>(*mIo);
    mSessions[hdl] = s;
    return true;
}

void Emulator::Impl::armIdle(const SessionPtr& s) {
    if (mConfig.idleTimeoutMs <= 0 || s->gone) return;
    s->idleTimer->expires_after(std::chrono::milliseconds(mConfig.idleTimeoutMs));
    std::weak_ptr<Session> weak = s;
    s->idleTimer->async_wait([this, weak](const asio::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || s->gone) return;
        log("ws #" + std::to_string(s->id) + " idle for " + std::to_string(mConfig.idleTimeoutMs) +
            " ms, closing");
        websocketpp::lib::error_code wec;
        mServer->close(s->hdl, websocketpp::close::status::normal, "idle timeout", wec);
    });
}

void Emulator::Impl::onOpen(Hdl hdl) {
    if (auto s = session(hdl)) armIdle(s);
}

void Emulator::Impl::onClosed(Hdl hdl, bool failed) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    auto s = session(hdl);
    if (!s) return;  // refused upgrades were recorded by the validation
    s->gone = true;
    s->paused.reset();
    s->idleTimer->cancel();
    s->sendTimer->cancel();
    s->resumeTimer->cancel();
    s->pressureTimer->cancel();
    if (s->feed) s->feed->cancelled = true;  // nobody is left to read what it would decode
    const int code =
        failed ? websocketpp::close::status::abnormal_close : con->get_remote_close_code();
    std::string reason = failed ? std::string() : con->get_remote_close_reason();
    mRecords.closed(s->record, code, reason);
    log("ws #" + std::to_string(s->id) + " closed, code " + std::to_string(code) +
        (reason.empty() ? std::string() : " \"" + reason + "\"") + ", " + std::to_string(s->texts) +
        " text and " + std::to_string(s->binaries) + " audio messages (" +
        std::to_string(s->audioBytes) + " bytes)");
    mSessions.erase(hdl);
    if (mStopping && mSessions.empty()) mIo->stop();
}

void Emulator::Impl::recordMessage(const SessionPtr& s, bool text, const std::string& payload) {
    if (text) {
        ++s->texts;
        mRecords.addText(s->record, payload);
        trace("  ws #" + std::to_string(s->id) + " > " + payload);
    } else {
        ++s->binaries;
        s->audioBytes += payload.size();
        mRecords.addBinary(s->record, payload.size());
        trace("  ws #" + std::to_string(s->id) + " > audio " + std::to_string(payload.size()) +
              " bytes");
    }
}

// Fault: a slow consumer stops reading for a while after each START.
void Emulator::Impl::pauseAfterStart(const SessionPtr& s) {
    s->faultPaused = true;
    updateReading(s);
    s->resumeTimer->expires_after(std::chrono::milliseconds(s->faults.stopReadingMs));
    std::weak_ptr<Session> weak = s;
    s->resumeTimer->async_wait([this, weak](const asio::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || s->gone) return;
        s->faultPaused = false;
        updateReading(s);
    });
}

void Emulator::Impl::onMessage(Hdl hdl, Server::message_ptr msg) {
    auto s = session(hdl);
    if (!s || s->gone) return;
    const bool text = msg->get_opcode() == websocketpp::frame::opcode::text;
    const std::string& payload = msg->get_payload();
    recordMessage(s, text, payload);
    armIdle(s);
    if (!text && s->faults.closeAfterAudioMessages > 0 &&
        ++s->audioMessages >= s->faults.closeAfterAudioMessages) {
        faultClose(s);
        return;
    }
    if (text && s->faults.stopReadingMs > 0 && payload.find("\"START\"") != std::string::npos) {
        pauseAfterStart(s);
    }
    if (s->queue) {
        toDecoder(s, text, payload);
    } else {
        std::vector<Reply> out;
        if (text) {
            s->logic->onText(payload, out);
        } else {
            s->logic->onBinary(payload, out);
        }
        deliver(s, out);
    }
    checkPressure(s);
}

void Emulator::Impl::onPing(Hdl hdl) {
    if (auto s = session(hdl)) {
        if (!s->gone) checkPressure(s);
    }
}

void Emulator::Impl::toDecoder(const SessionPtr& s, bool text, const std::string& payload) {
    if (text) {
        s->refusing = false;  // a new command: the next START may open a recognition again
        postToDecoder(
            s, payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onText(data, out); });
        return;
    }
    if (s->refusing) return;
    const size_t waiting = s->feed->backlog.load();
    const size_t limit = mConfig.maxDecoderBacklogBytes;
    if (waiting + payload.size() + kJobCost <= limit) {
        postToDecoder(
            s, payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onBinary(data, out); });
        return;
    }
    s->refusing = true;
    ++mBacklogRefusals;
    log("ws #" + std::to_string(s->id) + " audio message of " + std::to_string(payload.size()) +
        " bytes refused: " + std::to_string(waiting) + " bytes wait for the decoder (limit " +
        std::to_string(limit) + ")");
    // In the connection's order, after what is already queued.
    postToDecoder(s, kJobCost, [waiting, limit](StreamLogic& l, std::vector<Reply>& out) {
        l.onBacklogFull(waiting, limit, out);
    });
}

void Emulator::Impl::postToDecoder(const SessionPtr& s, size_t cost, DecoderWork work) {
    std::shared_ptr<DecoderFeed> feed = s->feed;
    notePeak(mPeakBacklog, feed->backlog += cost);
    mBacklog += cost;
    std::weak_ptr<Session> weak = s;
    asio::io_context* io = mIo.get();
    s->queue->post([this, weak, feed, logic = s->logic, io, cost, work = std::move(work)]() {
        std::vector<Reply> out;
        if (!feed->cancelled) work(*logic, out);
        feed->backlog -= cost;
        mBacklog -= cost;
        if (out.empty()) return;
        asio::post(*io, [this, weak, out = std::move(out)]() {
            if (auto s = weak.lock()) deliver(s, out);
        });
    });
}

size_t Emulator::Impl::queued(const Session& s) const {
    websocketpp::lib::error_code ec;
    ConnPtr con = mServer->get_con_from_hdl(s.hdl, ec);
    return s.pendingBytes + (con ? con->get_buffered_amount() : 0);
}

// Only the network thread raises a peak.
void Emulator::Impl::notePeak(std::atomic<size_t>& peak, size_t value) {
    if (value > peak.load()) peak = value;
}

// Called only from the read path (message and ping handlers): see updateReading.
void Emulator::Impl::checkPressure(const SessionPtr& s) {
    const size_t unsent = queued(*s);
    notePeak(mPeakQueued, unsent);  // pongs are queued by websocketpp, not through sendNow
    if (s->pressured) return;
    const bool replies = unsent > mConfig.maxQueuedBytes;
    const bool backlog = s->feed && s->feed->backlog > mConfig.maxDecoderBacklogBytes / 2;
    if (!replies && !backlog) return;
    s->pressured = true;
    ++mReadPauses;
    trace("  ws #" + std::to_string(s->id) +
          " reading paused: " + (replies ? "replies unsent" : "audio waits for the decoder"));
    updateReading(s);
    watchPressure(s);
}

// websocketpp reports no drained queue and the decoder no finished job to the network thread:
// look again every few milliseconds while paused, resume below half the bounds.
void Emulator::Impl::watchPressure(const SessionPtr& s) {
    s->pressureTimer->expires_after(std::chrono::milliseconds(10));
    std::weak_ptr<Session> weak = s;
    s->pressureTimer->async_wait([this, weak](const asio::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || s->gone) return;
        const bool replies = queued(*s) > mConfig.maxQueuedBytes / 2;
        const bool backlog = s->feed && s->feed->backlog > mConfig.maxDecoderBacklogBytes / 4;
        if (replies || backlog) {
            watchPressure(s);
            return;
        }
        s->pressured = false;
        updateReading(s);
    });
}

// A paused connection has no operation in flight, and websocketpp keeps a connection alive only
// through its pending operations: the session holds it until it resumes.
// pause_reading() would only post the pause, and the read handler that called us would start
// the next read before it took effect; resume_reading() starts a read whether one is pending or
// not, and two reads on one TLS stream corrupt it. Pausing on the spot from within the read
// handler (we run on the connection's one network thread) leaves no read pending to collide.
void Emulator::Impl::updateReading(const SessionPtr& s) {
    const bool stop = s->faultPaused || s->pressured;
    if (stop && !s->paused) {
        websocketpp::lib::error_code ec;
        s->paused = mServer->get_con_from_hdl(s->hdl, ec);
        if (s->paused) s->paused->handle_pause_reading();
    } else if (!stop && s->paused) {
        ConnPtr con = std::move(s->paused);
        s->paused.reset();
        con->resume_reading();
    }
}

void Emulator::Impl::faultClose(const SessionPtr& s) {
    if (s->faults.closeAbruptly) {
        log("ws #" + std::to_string(s->id) + " reset after " + std::to_string(s->audioMessages) +
            " audio messages (fault)");
        websocketpp::lib::error_code wec;
        ConnPtr con = mServer->get_con_from_hdl(s->hdl, wec);
        if (!con) return;
        asio::error_code ec;
        auto& sock = con->get_raw_socket();
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
        return;
    }
    log("ws #" + std::to_string(s->id) + " closing with " + std::to_string(s->faults.closeCode) +
        " after " + std::to_string(s->audioMessages) + " audio messages (fault)");
    websocketpp::lib::error_code wec;
    mServer->close(s->hdl, static_cast<websocketpp::close::status::value>(s->faults.closeCode),
                   "closing after audio (fault)", wec);
    if (wec) {
        mServer->close(s->hdl, websocketpp::close::status::normal, "closing after audio (fault)",
                       wec);
    }
}

void Emulator::Impl::deliver(const SessionPtr& s, const std::vector<Reply>& replies) {
    if (s->gone) return;
    for (const Reply& r : replies) {
        if (r.answersEnd && s->faults.silentAfterEnd) continue;
        Outgoing out;
        out.text = r.text;
        out.stamp = mConfig.stampSendTime && r.kind == Reply::Kind::Result;
        const std::string& bad = s->faults.badReplies;
        if (r.kind == Reply::Kind::Start && !bad.empty()) {
            if (bad == "non-json") {
                out.text = "this reply is not JSON";
            } else if (bad == "root-array") {
                out.text = "[\"START\",\"" + r.traceId + "\"]";
            } else if (bad == "numeric-error-code") {
                out.text = "{\"resp_type\":\"ERROR\",\"trace_id\":\"" + r.traceId +
                           "\",\"error_code\":401,\"error_msg\":\"numeric error code\"}";
            } else if (bad == "segment-without-result") {
                out.text = "{\"resp_type\":\"RESULT\",\"trace_id\":\"" + r.traceId +
                           "\",\"segments\":[{\"start_time\":0,\"end_time\":0,\"is_final\":true}]}";
            } else if (bad == "unknown-resp-type") {
                out.text = "{\"resp_type\":\"SURPRISE\",\"trace_id\":\"" + r.traceId + "\"}";
            }
        }
        enqueue(s, std::move(out));
    }
}

void Emulator::Impl::enqueue(const SessionPtr& s, Outgoing out) {
    if (s->faults.replyDelayMs <= 0 && s->pending.empty()) {
        sendNow(s, out);
        return;
    }
    out.due = Clock::now() + std::chrono::milliseconds(std::max(0, s->faults.replyDelayMs));
    s->pendingBytes += out.text.size();
    s->pending.push_back(std::move(out));
    notePeak(mPeakQueued, queued(*s));
    if (!s->sendArmed) flushDue(s);
}

void Emulator::Impl::flushDue(const SessionPtr& s) {
    s->sendArmed = false;
    while (!s->pending.empty() && s->pending.front().due <= Clock::now()) {
        Outgoing out = std::move(s->pending.front());
        s->pending.pop_front();
        s->pendingBytes -= out.text.size();
        sendNow(s, out);
    }
    if (s->pending.empty() || s->gone) return;
    s->sendArmed = true;
    s->sendTimer->expires_at(s->pending.front().due);
    std::weak_ptr<Session> weak = s;
    s->sendTimer->async_wait([this, weak](const asio::error_code& ec) {
        auto s = weak.lock();
        if (!s) return;
        if (ec) {
            s->sendArmed = false;
            return;
        }
        flushDue(s);
    });
}

void Emulator::Impl::sendNow(const SessionPtr& s, const Outgoing& out) {
    if (s->gone) return;
    std::string text = out.text;
    if (out.stamp && !text.empty() && text.back() == '}') {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        text.insert(text.size() - 1, ",\"send_mono_ns\":" + std::to_string(ns));
    }
    trace("  ws #" + std::to_string(s->id) + " < " + text);
    websocketpp::lib::error_code ec;
    mServer->send(s->hdl, text, websocketpp::frame::opcode::text, ec);
    notePeak(mPeakQueued, queued(*s));
}

void Emulator::Impl::httpReply(const ConnPtr& con, uint64_t record, int status,
                               const std::string& body, const HeaderList& extra, bool deferred,
                               int delayMs) {
    auto finish = [this, con, record, status, body, extra, deferred]() {
        con->set_status(static_cast<websocketpp::http::status_code::value>(status));
        con->set_body(body);
        con->append_header("Content-Type", "application/json");
        for (const auto& h : extra) con->append_header(h.first, h.second);
        mRecords.replied(record, status, con->get_request().get_body());
        trace("  http < " + std::to_string(status) + " " + body);
        for (const auto& h : extra)
            trace("  http < " + h.first + ": " + maskHeader(h.first, h.second));
        if (deferred) {
            websocketpp::lib::error_code ec;
            con->send_http_response(ec);
        }
    };
    if (delayMs <= 0) {
        finish();
        return;
    }
    if (!deferred) {
        con->defer_http_response();
        deferred = true;
    }
    auto timer = std::make_shared<asio::steady_timer>(*mIo, std::chrono::milliseconds(delayMs));
    timer->async_wait([this, timer, con, record, status, body, extra](const asio::error_code&) {
        httpReply(con, record, status, body, extra, true, 0);
    });
}

void Emulator::Impl::onHttp(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    HttpRecord rec;
    std::string requestLine;
    splitHead(req.rawHead(), &requestLine, &rec.headers);
    rec.method = req.get_method();
    rec.target = req.get_uri();
    // Until the reply says it was accepted, its start is all the record gets (see Records.h).
    rec.bodySize = req.get_body().size();
    rec.body = req.get_body().substr(0, RecordBook::kRefusedBodyKept);
    const std::string method = rec.method;
    const int delay = faults().replyDelayMs;
    const std::string path = pathOf(rec.target);
    const std::vector<std::string> parts = pathParts(path);
    log("http " + con->get_remote_endpoint() + " " + rec.method + " " + path + " (" +
        std::to_string(rec.bodySize) + " bytes)");
    for (const auto& h : rec.headers) {
        trace("  http > " + h.first + ": " + maskHeader(h.first, h.second));
    }
    const HeaderList headers = rec.headers;
    const uint64_t index = mRecords.add(std::move(rec));

    if (path == "/v3/auth/tokens") {
        if (method != "POST") {
            httpReply(con, index, 405, errorBody(kMethodCode, "use POST"), {}, false, delay);
            return;
        }
        identity(con, index, req.get_body(), delay);
        return;
    }
    if (parts.size() == 4 && parts[0] == "v1" && !parts[1].empty() && parts[2] == "asr" &&
        parts[3] == "short-audio") {
        if (method != "POST") {
            httpReply(con, index, 405, errorBody(kMethodCode, "use POST"), {}, false, delay);
            return;
        }
        shortAudio(con, index, parts[1], headers, delay);
        return;
    }
    if (parts.size() == 4 && parts[0] == "v1" && parts[2] == "rasr") {
        httpReply(con, index, 426,
                  errorBody(kBadRequestCode, "this endpoint needs a WebSocket upgrade"), {}, false,
                  delay);
        return;
    }
    httpReply(con, index, 404, errorBody(kNotFoundCode, "no endpoint at " + path), {}, false,
              delay);
}

void Emulator::Impl::identity(const ConnPtr& con, uint64_t record, const std::string& body,
                              int delayMs) {
    rapidjson::Document doc;
    const bool parsed = com::vessik::speech::internal::parseJson(doc, body);
    auto bad = [&](const std::string& why) {
        httpReply(con, record, 400, errorBody(kIamBadRequestCode, why), {}, false, delayMs);
    };
    if (!parsed || !doc.IsObject()) return bad("the body is not a JSON object");
    auto member = [](const rapidjson::Value* v, const char* name) -> const rapidjson::Value* {
        if (v == nullptr || !v->IsObject()) return nullptr;
        auto it = v->FindMember(name);
        return it == v->MemberEnd() ? nullptr : &it->value;
    };
    auto text = [&](const rapidjson::Value* v, std::string* out) {
        if (v == nullptr || !v->IsString()) return false;
        *out = std::string(v->GetString(), v->GetStringLength());
        return true;
    };
    const rapidjson::Value* auth = member(&doc, "auth");
    const rapidjson::Value* identityV = member(auth, "identity");
    const rapidjson::Value* methods = member(identityV, "methods");
    bool passwordMethod = false;
    if (methods != nullptr && methods->IsArray()) {
        for (const auto& m : methods->GetArray()) {
            passwordMethod =
                passwordMethod || (m.IsString() && std::string(m.GetString()) == "password");
        }
    }
    if (!passwordMethod) return bad("auth.identity.methods must list \"password\"");
    const rapidjson::Value* user = member(member(identityV, "password"), "user");
    std::string name, password, domain, project;
    if (!text(member(user, "name"), &name) || !text(member(user, "password"), &password) ||
        !text(member(member(user, "domain"), "name"), &domain)) {
        return bad("auth.identity.password.user needs name, password and domain.name");
    }
    if (!text(member(member(member(auth, "scope"), "project"), "name"), &project)) {
        return bad("auth.scope.project.name is required");
    }
    const Account* found = nullptr;
    for (const Account& a : mConfig.accounts) {
        const bool pwOk = a.password.size() == password.size() &&
                          CRYPTO_memcmp(a.password.data(), password.data(), password.size()) == 0;
        if (a.user == name && a.domain == domain && pwOk && a.project == project) found = &a;
    }
    if (found == nullptr) {
        httpReply(
            con, record, 401,
            errorBody(kIamAuthCode, "the user name, password, domain or project is not known here"),
            {}, false, delayMs);
        return;
    }
    TokenInfo info;
    const std::string token = mTokens.issue(*found, mConfig.tokenLifetimeSeconds, &info);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("token");
    w.StartObject();
    w.Key("methods");
    w.StartArray();
    w.String("password");
    w.EndArray();
    w.Key("issued_at");
    w.String(isoTime(info.issued).c_str());
    w.Key("expires_at");
    w.String(isoTime(info.expires).c_str());
    w.Key("user");
    w.StartObject();
    w.Key("name");
    w.String(info.user.c_str());
    w.Key("domain");
    w.StartObject();
    w.Key("name");
    w.String(info.domain.c_str());
    w.EndObject();
    w.EndObject();
    w.Key("project");
    w.StartObject();
    w.Key("name");
    w.String(info.project.c_str());
    w.EndObject();
    w.EndObject();
    w.EndObject();
    httpReply(con, record, 201, sb.GetString(), {{"X-Subject-Token", token}}, false, delayMs);
}

void Emulator::Impl::shortAudio(const ConnPtr& con, uint64_t record, const std::string& project,
                                const HeaderList& headers, int delayMs) {
    const RecordingRequest& req = con->get_request();
    const std::string& body = req.get_body();
    std::string how;
    const std::string why =
        authenticate(req.get_method(), req.get_uri(), headers, body, project, &how);
    if (!why.empty()) {
        httpReply(con, record, 401, errorBody(kAuthCode, why), {}, false, delayMs);
        return;
    }
    rapidjson::Document doc;
    const bool parsed = com::vessik::speech::internal::parseJson(doc, body);
    auto bad = [&](const std::string& m) {
        httpReply(con, record, 400, errorBody(kBadRequestCode, m), {}, false, delayMs);
    };
    if (!parsed || !doc.IsObject()) return bad("the body is not a JSON object");
    auto cfg = doc.FindMember("config");
    if (cfg == doc.MemberEnd()) return bad("\"config\" is required");
    Settings settings;
    const std::string err = parseSettings(cfg->value, Mode::Short, &settings);
    if (!err.empty()) return bad(err);
    auto data = doc.FindMember("data");
    if (data == doc.MemberEnd() || !data->value.IsString()) return bad("\"data\" must be a string");
    std::string audio;
    if (!base64Decode(std::string(data->value.GetString(), data->value.GetStringLength()),
                      &audio)) {
        return bad("\"data\" is not base64");
    }
    if (audio.empty()) return bad("\"data\" holds no audio");
    if (int64_t(audio.size()) > int64_t(60) * settings.format.bytesPerSecond()) {
        return bad("one-shot audio is limited to 60 seconds");
    }
    settings.vadHeadMs = 0;
    std::string engineError;
    std::shared_ptr<EngineStream> stream(mEngine->open(settings, &engineError).release());
    if (!stream) return bad(engineError);
    const std::string traceId = newTraceId();
    auto respond = [this, con, record, traceId, delayMs](const std::vector<Segment>& segs,
                                                         bool deferred) {
        std::string textOut;
        double score = 0;
        for (const Segment& s : segs) {
            if (!s.isFinal) continue;
            if (!textOut.empty()) textOut += " ";
            textOut += s.text;
            score = s.score;
        }
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartObject();
        w.Key("trace_id");
        w.String(traceId.c_str());
        w.Key("result");
        w.StartObject();
        w.Key("text");
        w.String(textOut.c_str(), static_cast<rapidjson::SizeType>(textOut.size()));
        w.Key("data");
        w.String(textOut.c_str(), static_cast<rapidjson::SizeType>(textOut.size()));
        w.Key("score");
        w.Double(score);
        w.EndObject();
        w.EndObject();
        httpReply(con, record, 200, sb.GetString(), {}, deferred, delayMs);
    };
    if (!mPool) {
        std::vector<Segment> segs;
        stream->feed(audio.data(), audio.size(), segs);
        segs.clear();
        stream->finish(segs);
        respond(segs, false);
        return;
    }
    con->defer_http_response();
    asio::io_context* io = mIo.get();
    mPool->post([io, stream, audio = std::move(audio), respond]() {
        std::vector<Segment> segs;
        stream->feed(audio.data(), audio.size(), segs);
        segs.clear();
        stream->finish(segs);
        asio::post(*io, [respond, segs]() { respond(segs, true); });
    });
}

Emulator::Emulator(Config config) : mImpl(std::make_unique<Impl>(std::move(config))) {}
Emulator::~Emulator() = default;
bool Emulator::start(std::string* error) {
    return mImpl->start(error);
}
void Emulator::stop() {
    mImpl->stop();
}
uint16_t Emulator::port() const {
    return mImpl->port();
}
std::vector<ConnectionRecord> Emulator::connections() const {
    return mImpl->connections();
}
std::vector<HttpRecord> Emulator::httpRequests() const {
    return mImpl->httpRequests();
}
Stats Emulator::stats() const {
    return mImpl->stats();
}
std::string Emulator::issueToken(const std::string& user, int lifetimeSeconds) {
    return mImpl->issueToken(user, lifetimeSeconds);
}
void Emulator::setFaults(const Faults& f) {
    mImpl->setFaults(f);
}
Faults Emulator::faults() const {
    return mImpl->faults();
}

}  // namespace rasr_emulator
