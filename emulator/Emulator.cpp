// The wiring: websocketpp's server on one network thread, a session per WebSocket connection
// (its timers, its back-pressure, its way to the decoder), and the HTTP exchanges. What is
// decided is decided elsewhere, free of I/O: where a request goes (Routes), the HTTP endpoints
// and upgrades (HttpEndpoints), the streaming protocol (StreamLogic), credentials (Auth), reply
// faults (FaultInjection); the records (Records), the outgoing replies (OutgoingQueue), the
// decoder threads (DecoderThreads) and TLS (ServerTls) have their own rooms too.
#include "Emulator.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Auth.h"
#include "DecoderThreads.h"
#include "Engine.h"
#include "FaultInjection.h"
#include "HttpEndpoints.h"
#include "OutgoingQueue.h"
#include "Records.h"
#include "Routes.h"
#include "ServerTls.h"
#include "StreamLogic.h"
#include "WebsocketppStatics.h"
#include "WsServer.h"

namespace rasr_emulator {

namespace {

// What a decoder job holds besides its payload (closure, function object, string), counted
// against the backlog so that a flood of tiny messages is bounded too.
constexpr size_t kJobCost = 256;

bool outOfDescriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           (ec.category() == asio::system_category() && ec.value() == ENFILE);
}

}  // namespace

class Emulator::Impl {
  public:
    explicit Impl(Config config)
        : mConfig(std::move(config)),
          mFaults(mConfig.faults),
          mAuth(mTokens, mConfig.keys, mConfig.maxClockSkewSeconds),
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
    struct Session {
        Hdl hdl;
        uint64_t record = 0;
        int id = 0;
        Faults faults;
        std::shared_ptr<StreamLogic> logic;
        std::unique_ptr<DecoderLane> lane;  // null: the logic runs on the network thread
        std::shared_ptr<OutgoingQueue> out;
        int audioMessages = 0;
        size_t texts = 0, binaries = 0;
        uint64_t audioBytes = 0;
        bool gone = false;
        std::unique_ptr<asio::steady_timer> idleTimer, resumeTimer, pressureTimer;
        bool faultPaused = false;  // stopReadingMs
        bool pressured = false;    // back-pressure: too much unsent or undecoded
        bool refusing = false;     // audio refused for the backlog; until the next text message
        ConnPtr paused;            // set while reading is paused
    };
    using SessionPtr = std::shared_ptr<Session>;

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

    // start() in its steps; each returns what failed, or "".
    std::string startEngine();
    std::string startServer();
    std::string listen();
    void runNetworkThread();
    void shutdownOnIo();

    void accept();
    void onAccepted(const ConnPtr& con, const asio::error_code& ec);
    void pauseAccepting(const asio::error_code& ec);

    bool onValidate(Hdl hdl);
    SessionPtr newSession(Hdl hdl, uint64_t record, int id, const Faults& f, Mode mode);
    void onOpen(Hdl hdl);
    void onClosed(Hdl hdl, bool failed);
    void onMessage(Hdl hdl, Server::message_ptr msg);
    void onPing(Hdl hdl);
    SessionPtr session(Hdl hdl) {
        auto it = mSessions.find(hdl);
        return it == mSessions.end() ? nullptr : it->second;
    }
    void armIdle(const SessionPtr& s);
    void recordMessage(const SessionPtr& s, bool text, const std::string& payload);
    void pauseAfterStart(const SessionPtr& s);
    void faultClose(const SessionPtr& s);

    void toDecoder(const SessionPtr& s, bool text, const std::string& payload);
    void deliver(const SessionPtr& s, const std::vector<Reply>& replies);
    void send(const SessionPtr& s, const std::string& text);

    size_t queued(const Session& s) const;
    void notePeak(std::atomic<size_t>& peak, size_t value);
    void checkPressure(const SessionPtr& s);
    void watchPressure(const SessionPtr& s);
    void updateReading(const SessionPtr& s);

    void onHttp(Hdl hdl);
    uint64_t recordHttp(const HttpRequest& request);
    void httpReply(const ConnPtr& con, uint64_t record, const HttpResponse& response, bool deferred,
                   int delayMs);

    Config mConfig;
    mutable std::mutex mFaultMutex;
    Faults mFaults;
    TokenStore mTokens;
    const Authenticator mAuth;
    ServerTls mTls;
    std::shared_ptr<EngineFactory> mEngine;
    std::unique_ptr<HttpEndpoints> mEndpoints;
    std::unique_ptr<DecoderThreads> mDecoders;  // for slow engines only
    RecordBook mRecords;

    // Written on the network thread (the backlog also by the decoder threads), read by stats().
    BacklogCounters mBacklog;
    std::atomic<size_t> mPeakQueued{0};
    std::atomic<uint64_t> mReadPauses{0}, mBacklogRefusals{0}, mAcceptPauses{0};

    std::atomic<uint16_t> mPort{0};
    std::atomic<bool> mRunning{false};
    mutable std::mutex mLifeMutex;  // mIo against stats() while stop() tears it down
    std::unique_ptr<asio::io_context> mIo;
    std::unique_ptr<Server> mServer;
    std::unique_ptr<asio::ip::tcp::acceptor> mAcceptor;
    std::unique_ptr<asio::steady_timer> mAcceptTimer;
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
    std::string why;
    if (mRunning) {
        why = "already running";
    } else if ((why = mTls.load(mConfig)).empty() && (why = startEngine()).empty() &&
               (why = startServer()).empty()) {
        why = listen();
    }
    if (!why.empty()) {
        if (error != nullptr) *error = why;
        return false;
    }
    accept();
    runNetworkThread();
    log("listening on " + mConfig.listenAddress + ":" + std::to_string(mPort.load()));
    return true;
}

std::string Emulator::Impl::startEngine() {
    if (mConfig.engine == Engine::Probe) {
        mEngine = makeProbeEngine();
    } else {
        std::string err;
        mEngine = makePocketsphinxEngine(mConfig.modelDir, &err);
        if (!mEngine) return err;
    }
    mEndpoints = std::make_unique<HttpEndpoints>(mConfig, mTokens, mAuth, *mEngine);
    if (mEngine->slow()) {
        int n = mConfig.decoderThreads;
        if (n <= 0) n = std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
        mDecoders = std::make_unique<DecoderThreads>(n);
    }
    return std::string();
}

std::string Emulator::Impl::startServer() {
    com::vessik::speech::internal::primeWebsocketppStatics();
    mIo = std::make_unique<asio::io_context>();
    mServer = std::make_unique<Server>();
    mServer->clear_access_channels(websocketpp::log::alevel::all);
    mServer->clear_error_channels(websocketpp::log::elevel::all);
    try {
        mServer->init_asio(mIo.get());
    } catch (const std::exception& e) {
        return std::string("websocket server setup failed: ") + e.what();
    }
    mServer->set_close_handshake_timeout(2000);
    mServer->set_open_handshake_timeout(10000);
    auto tls = mTls.context();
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
    return std::string();
}

std::string Emulator::Impl::listen() {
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
        return "cannot listen on " + mConfig.listenAddress + ":" + std::to_string(mConfig.port) +
               ": " + e.what();
    }
    return std::string();
}

void Emulator::Impl::runNetworkThread() {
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
}

void Emulator::Impl::stop() {
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (!mRunning.exchange(false)) return;
    if (mDecoders) mDecoders->stop();
    asio::post(*mIo, [this] { shutdownOnIo(); });
    if (mThreadDone.wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
        mIo->stop();
    }
    mThread.join();
    mSessions.clear();
    mSilent.clear();
    // After the sessions, whose lanes (strands) may not outlive the threads, and before the
    // server, whose connections the one-shot jobs that never ran still hold.
    mDecoders.reset();
    mAcceptTimer.reset();
    mAcceptor.reset();
    mServer.reset();
    mIo.reset();
}

Stats Emulator::Impl::stats() const {
    Stats st;
    st.recordBytes = mRecords.bytes();
    st.peakQueuedBytes = mPeakQueued;
    st.decoderBacklogBytes = mBacklog.now;
    st.peakDecoderBacklogBytes = mBacklog.peak;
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
        s.out->cancel();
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
    ConnPtr con = mServer->get_connection();
    if (!con) return;
    mAcceptor->async_accept(con->get_raw_socket(),
                            [this, con](const asio::error_code& ec) { onAccepted(con, ec); });
}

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
        if (f.wrongHostCertificate) mTls.serveWrongHost(con->get_socket().native_handle());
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

bool Emulator::Impl::onValidate(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    ConnectionRecord rec;
    HttpRequest request;  // an upgrade's body, if any, is not looked at
    splitHead(req.rawHead(), &rec.requestLine, &request.headers);
    rec.headers = request.headers;
    request.method = req.get_method();
    request.target = req.get_uri();
    const Faults f = faults();
    const Route route = routeOf(request.target);
    const UpgradeAnswer verdict = mEndpoints->upgrade(request, route, f.refuseUpgradeStatus);

    rec.upgradeStatus = verdict.status;
    rec.closed = verdict.status != 101;  // a refused upgrade ends the connection with the reply
    const int id = ++mNextId;
    std::string line = "ws #" + std::to_string(id) + " " + con->get_remote_endpoint() + " " +
                       rec.requestLine + " -> " + std::to_string(verdict.status);
    line += verdict.status == 101 ? " (" + verdict.how + ")" : " (" + verdict.message + ")";
    log(line);
    for (const auto& h : rec.headers) {
        trace("  > " + h.first + ": " + maskHeader(h.first, h.second));
    }
    const uint64_t index = mRecords.add(std::move(rec));

    if (verdict.status != 101) {
        con->set_status(static_cast<websocketpp::http::status_code::value>(verdict.status));
        con->set_body(errorBody(verdict.code, verdict.message));
        con->append_header("Content-Type", "application/json");
        return false;
    }
    mSessions[hdl] = newSession(hdl, index, id, f, route.mode);
    return true;
}

Emulator::Impl::SessionPtr Emulator::Impl::newSession(Hdl hdl, uint64_t record, int id,
                                                      const Faults& f, Mode mode) {
    auto s = std::make_shared<Session>();
    s->hdl = hdl;
    s->record = record;
    s->id = id;
    s->faults = f;
    s->logic = std::make_shared<StreamLogic>(mode, mEngine);
    std::weak_ptr<Session> weak = s;
    if (mDecoders) {
        asio::io_context* io = mIo.get();
        s->lane = std::make_unique<DecoderLane>(
            *mDecoders, mBacklog, s->logic, [this, weak, io](std::vector<Reply> out) {
                asio::post(*io, [this, weak, out = std::move(out)]() {
                    if (auto s = weak.lock()) deliver(s, out);
                });
            });
    }
    s->out =
        std::make_shared<OutgoingQueue>(*mIo, f.replyDelayMs, [this, weak](const std::string& t) {
            if (auto s = weak.lock()) send(s, t);
        });
    s->idleTimer = std::make_unique<asio::steady_timer>(*mIo);
    s->resumeTimer = std::make_unique<asio::steady_timer>(*mIo);
    s->pressureTimer = std::make_unique<asio::steady_timer>(*mIo);
    return s;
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
    s->out->stop();
    s->resumeTimer->cancel();
    s->pressureTimer->cancel();
    if (s->lane) s->lane->cancel();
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
    if (s->lane) {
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

void Emulator::Impl::toDecoder(const SessionPtr& s, bool text, const std::string& payload) {
    if (text) {
        s->refusing = false;  // a new command: the next START may open a recognition again
        s->lane->post(
            payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onText(data, out); });
        return;
    }
    if (s->refusing) return;
    const size_t waiting = s->lane->backlog();
    const size_t limit = mConfig.maxDecoderBacklogBytes;
    if (waiting + payload.size() + kJobCost <= limit) {
        s->lane->post(
            payload.size() + kJobCost,
            [data = payload](StreamLogic& l, std::vector<Reply>& out) { l.onBinary(data, out); });
        return;
    }
    s->refusing = true;
    ++mBacklogRefusals;
    log("ws #" + std::to_string(s->id) + " audio message of " + std::to_string(payload.size()) +
        " bytes refused: " + std::to_string(waiting) + " bytes wait for the decoder (limit " +
        std::to_string(limit) + ")");
    // In the connection's order, after what is already queued.
    s->lane->post(kJobCost, [waiting, limit](StreamLogic& l, std::vector<Reply>& out) {
        l.onBacklogFull(waiting, limit, out);
    });
}

void Emulator::Impl::deliver(const SessionPtr& s, const std::vector<Reply>& replies) {
    if (s->gone) return;
    for (const Reply& r : replies) {
        std::string text;
        if (!faultyReply(s->faults, r, &text)) continue;
        s->out->push(std::move(text), mConfig.stampSendTime && r.kind == Reply::Kind::Result);
        notePeak(mPeakQueued, queued(*s));
    }
}

// The outgoing queue hands a reply over.
void Emulator::Impl::send(const SessionPtr& s, const std::string& text) {
    if (s->gone) return;
    trace("  ws #" + std::to_string(s->id) + " < " + text);
    websocketpp::lib::error_code ec;
    mServer->send(s->hdl, text, websocketpp::frame::opcode::text, ec);
    notePeak(mPeakQueued, queued(*s));
}

size_t Emulator::Impl::queued(const Session& s) const {
    websocketpp::lib::error_code ec;
    ConnPtr con = mServer->get_con_from_hdl(s.hdl, ec);
    return s.out->bytes() + (con ? con->get_buffered_amount() : 0);
}

// Only the network thread raises a peak.
void Emulator::Impl::notePeak(std::atomic<size_t>& peak, size_t value) {
    if (value > peak.load()) peak = value;
}

// Called only from the read path (message and ping handlers): see updateReading.
void Emulator::Impl::checkPressure(const SessionPtr& s) {
    const size_t unsent = queued(*s);
    notePeak(mPeakQueued, unsent);  // pongs are queued by websocketpp, not through send()
    if (s->pressured) return;
    const bool replies = unsent > mConfig.maxQueuedBytes;
    const bool backlog = s->lane && s->lane->backlog() > mConfig.maxDecoderBacklogBytes / 2;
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
        const bool backlog = s->lane && s->lane->backlog() > mConfig.maxDecoderBacklogBytes / 4;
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

void Emulator::Impl::onHttp(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    HttpRequest request;
    std::string requestLine;
    splitHead(req.rawHead(), &requestLine, &request.headers);
    request.method = req.get_method();
    request.target = req.get_uri();
    request.body = req.get_body();
    const Route route = routeOf(request.target);
    const int delay = faults().replyDelayMs;
    log("http " + con->get_remote_endpoint() + " " + request.method + " " + route.path + " (" +
        std::to_string(request.body.size()) + " bytes)");
    for (const auto& h : request.headers) {
        trace("  http > " + h.first + ": " + maskHeader(h.first, h.second));
    }
    const uint64_t record = recordHttp(request);

    HttpAnswer answer = mEndpoints->answer(request, route);
    if (!answer.job) {
        httpReply(con, record, answer.response, false, delay);
        return;
    }
    std::shared_ptr<OneShotJob> job = std::move(answer.job);
    if (!mDecoders) {
        httpReply(con, record, HttpEndpoints::runOneShot(*job), false, delay);
        return;
    }
    con->defer_http_response();
    asio::io_context* io = mIo.get();
    mDecoders->post([this, io, con, record, delay, job]() {
        const HttpResponse response = HttpEndpoints::runOneShot(*job);
        asio::post(*io, [this, con, record, delay, response]() {
            httpReply(con, record, response, true, delay);
        });
    });
}

uint64_t Emulator::Impl::recordHttp(const HttpRequest& request) {
    HttpRecord rec;
    rec.method = request.method;
    rec.target = request.target;
    rec.headers = request.headers;
    // Until the reply says it was accepted, its start is all the record gets (see Records.h).
    rec.bodySize = request.body.size();
    rec.body = request.body.substr(0, RecordBook::kRefusedBodyKept);
    return mRecords.add(std::move(rec));
}

void Emulator::Impl::httpReply(const ConnPtr& con, uint64_t record, const HttpResponse& response,
                               bool deferred, int delayMs) {
    if (delayMs > 0) {
        if (!deferred) con->defer_http_response();
        auto timer = std::make_shared<asio::steady_timer>(*mIo, std::chrono::milliseconds(delayMs));
        timer->async_wait([this, timer, con, record, response](const asio::error_code&) {
            httpReply(con, record, response, true, 0);
        });
        return;
    }
    con->set_status(static_cast<websocketpp::http::status_code::value>(response.status));
    con->set_body(response.body);
    con->append_header("Content-Type", "application/json");
    for (const auto& h : response.headers) con->append_header(h.first, h.second);
    mRecords.replied(record, response.status, con->get_request().get_body());
    trace("  http < " + std::to_string(response.status) + " " + response.body);
    for (const auto& h : response.headers) {
        trace("  http < " + h.first + ": " + maskHeader(h.first, h.second));
    }
    if (deferred) {
        websocketpp::lib::error_code ec;
        con->send_http_response(ec);
    }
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
