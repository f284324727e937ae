// Start and stop, the network threads, accepting connections, and the HTTP exchanges; the
// WebSocket connections are in Sessions.cpp (see EmulatorImpl.h for the whole wiring).
#include "Emulator.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include <asio/bind_executor.hpp>

#include "EmulatorImpl.h"
#include "Routes.h"
#include "transport/WebsocketppStatics.h"

namespace rasr_emulator {

namespace {

// Shortages that pass only when something is freed, so accepting has to wait instead of retrying
// at once. ENFILE, the system-wide limit on open files, is compared by its raw value.
bool outOfDescriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           (ec.category() == asio::system_category() && ec.value() == ENFILE);
}

}  // namespace

bool Emulator::Impl::start(std::string* error) {
    std::string why;
    if (mRunning) {
        // The steps below run left to right: each returns an empty string on success, and the
        // first failure ends the chain with its text left in `why`. The order matters, as the
        // servers use the TLS context and the engine, and listening needs the network loops.
        why = "already running";
    } else if ((why = mTls.load(mConfig)).empty() && (why = startEngine()).empty() &&
               (why = startServer()).empty()) {
        why = listen();
    }
    if (!why.empty()) {
        if (error != nullptr) *error = why;
        return false;
    }
    // Set before the threads start, because stop() in the catch block returns at once unless this
    // is true.
    mRunning = true;
    // Queued before any network thread runs; the first accept happens once they do.
    asio::post(*mAcceptStrand, [this] { accept(); });
    try {
        mNetwork->start([this](const std::string& line) { log(line); });
    } catch (const std::system_error& e) {
        stop();
        if (error != nullptr) *error = std::string("cannot start the network threads: ") + e.what();
        return false;
    }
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
    // With a fast engine no decoder threads are made, and onHttp then runs one-shot jobs in place.
    if (mEngine->slow()) {
        int n = mConfig.decoderThreads;
        // Without a configured count, 16 cores give 4 threads and 2 cores give 2.
        // hardware_concurrency() may return 0 when it cannot tell, which gives 1.
        if (n <= 0) n = std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
        try {
            mDecoders = std::make_unique<DecoderThreads>(n);
        } catch (const std::system_error& e) {
            return std::string("cannot start the decoder threads: ") + e.what();
        }
    }
    return std::string();
}

std::string Emulator::Impl::startServer() {
    com::vessik::speech::internal::primeWebsocketppStatics();
    mServers.clear();  // what an earlier start that failed left
    // Replaced only after the old servers are gone, since those were built on the old loops.
    mNetwork = std::make_unique<NetworkThreads>(mConfig.networkThreads);
    try {
        for (size_t i = 0; i < mNetwork->size(); ++i) {
            mServers.push_back(makeServer(mNetwork->loop(i)));
        }
    } catch (const std::exception& e) {
        return std::string("websocket server setup failed: ") + e.what();
    }
    // Stands for all the servers in calls that take a handle: websocketpp finds the connection
    // through the handle itself, not through a list kept by the server.
    mServer = mServers.front().get();
    // One session count per loop, starting at 0 and indexed like mServers.
    mLoopSessions = std::make_unique<std::atomic<size_t>[]>(mServers.size());
    return std::string();
}

std::unique_ptr<Server> Emulator::Impl::makeServer(asio::io_context& loop) {
    auto server = std::make_unique<Server>();
    server->clear_access_channels(websocketpp::log::alevel::all);
    server->clear_error_channels(websocketpp::log::elevel::all);
    // Uses the loop passed in rather than one of the server's own, so the connections made by this
    // server live on that loop.
    server->init_asio(&loop);
    server->set_close_handshake_timeout(2000);
    server->set_open_handshake_timeout(10000);
    auto tls = mTls.context();
    server->set_tls_init_handler([tls](Hdl) { return tls; });
    server->set_validate_handler([this](Hdl h) { return onValidate(h); });
    server->set_open_handler([this](Hdl h) { onOpen(h); });
    // Replies are small and come one per piece: waiting for the client's ACK before the next one
    // (Nagle) would hold every reply back until its delayed ACK, tens of milliseconds.
    server->set_tcp_post_init_handler([srv = server.get()](Hdl h) {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = srv->get_con_from_hdl(h, ec);
        asio::error_code ignored;
        // A failure to set the option is ignored, as it costs only latency.
        if (!ec && con) con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    });
    // The flag tells the two endings apart: false for a connection that had opened, true for one
    // that failed before that.
    server->set_close_handler([this](Hdl h) { onClosed(h, false); });
    server->set_fail_handler([this](Hdl h) { onClosed(h, true); });
    // Messages: each session's own handler, set when its upgrade is accepted.
    server->set_http_handler([this](Hdl h) { onHttp(h); });
    server->set_ping_handler([this](Hdl h, std::string) {
        onPing(h);
        return true;  // answered with a pong, as the protocol requires
    });
    return server;
}

std::string Emulator::Impl::listen() {
    try {
        // make_address takes numeric addresses only; a host name throws and ends in the catch
        // block.
        asio::ip::tcp::endpoint ep(asio::ip::make_address(mConfig.listenAddress), mConfig.port);
        asio::io_context& first = mNetwork->loop(0);
        mAcceptor = std::make_unique<asio::ip::tcp::acceptor>(first);
        mAcceptor->open(ep.protocol());
        // Must precede bind to have an effect. It lets a restarted emulator take its port again
        // while old connections linger in TIME_WAIT.
        mAcceptor->set_option(asio::socket_base::reuse_address(true));
        mAcceptor->bind(ep);
        mAcceptor->listen(asio::socket_base::max_listen_connections);
        // Read back from the socket because a configured port of 0 lets the system choose one.
        mPort = mAcceptor->local_endpoint().port();
        mAcceptTimer = std::make_unique<asio::steady_timer>(first);
        // Accepting, its retry timer and the start of the shutdown all run on this strand, so they
        // never overlap even with several network threads.
        mAcceptStrand =
            std::make_unique<asio::strand<asio::io_context::executor_type>>(first.get_executor());
    } catch (const std::exception& e) {
        mAcceptor.reset();
        return "cannot listen on " + mConfig.listenAddress + ":" + std::to_string(mConfig.port) +
               ": " + e.what();
    }
    return std::string();
}

void Emulator::Impl::stop() {
    // Held to the end, so that a concurrent stats() either finishes its count first or finds the
    // emulator no longer running.
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (!mRunning.exchange(false)) return;
    // Comes first: running jobs end and waiting ones are dropped, so no decoder thread posts
    // further replies while the connections close.
    if (mDecoders) mDecoders->stop();
    asio::post(*mAcceptStrand, [this] { shutdownOnIo(); });
    mNetwork->finish(std::chrono::seconds(4));
    {
        std::lock_guard<std::mutex> lock(mSessionsMutex);
        mSessions.clear();
    }
    mSilent.clear();
    // After the sessions, whose lanes (strands) may not outlive the threads, and before the
    // server, whose connections the one-shot jobs that never ran still hold.
    mDecoders.reset();
    // The timer, the acceptor, the strand and the servers all refer to loops of mNetwork, which is
    // why it is destroyed last.
    mAcceptTimer.reset();
    mAcceptor.reset();
    mAcceptStrand.reset();
    mServer = nullptr;
    mServers.clear();
    mNetwork.reset();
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
    // Counting needs live loops and strands; this lock keeps stop() from destroying them
    // meanwhile.
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (mRunning) st.queuedBytes = queuedNow();
    return st;
}

// What a connection has unsent is known on its strand only: each session counts there, and the
// sum is ready once the last has counted (or, should the loop stall, after 10 s without it).
size_t Emulator::Impl::queuedNow() const {
    struct Tally {
        std::mutex mutex;
        std::condition_variable done;
        size_t sum = 0, left = 0;
    };
    // Shared with the posted jobs, because a job may still run after the wait below has timed out
    // and this function has returned.
    auto tally = std::make_shared<Tally>();
    // The copied pointers keep the sessions alive, and mSessionsMutex is not held during the wait.
    std::vector<SessionPtr> sessions;
    {
        std::lock_guard<std::mutex> lock(mSessionsMutex);
        for (const auto& entry : mSessions) sessions.push_back(entry.second);
    }
    tally->left = sessions.size();
    for (const SessionPtr& s : sessions) {
        asio::post(*s->strand, [this, s, tally] {
            const size_t n = queued(*s);
            std::lock_guard<std::mutex> lock(tally->mutex);
            tally->sum += n;
            if (--tally->left == 0) tally->done.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(tally->mutex);
    // Without sessions `left` is 0, so the condition holds at once and the sum is 0. Called on a
    // network thread, this wait could block the very loop it waits for.
    tally->done.wait_for(lock, std::chrono::seconds(10), [&] { return tally->left == 0; });
    return tally->sum;
}

// On the accepting strand; each session is closed on its own.
void Emulator::Impl::shutdownOnIo() {
    // Set first, so that a handler running after this one finds it in accept() and starts no new
    // accept.
    mStopping = true;
    asio::error_code ec;
    if (mAcceptor) mAcceptor->close(ec);
    if (mAcceptTimer) mAcceptTimer->cancel();
    // These connections were never started, so they have no close handshake to go through and
    // their sockets are closed directly.
    for (auto& con : mSilent) con->get_raw_socket().close(ec);
    mSilent.clear();
    std::lock_guard<std::mutex> lock(mSessionsMutex);
    for (auto& entry : mSessions) {
        SessionPtr s = entry.second;
        asio::post(*s->strand, [this, s] { shutdownSession(*s); });
    }
    // Whatever else is pending (accept cancellation, half-finished HTTP exchanges) is not worth
    // waiting for once every WebSocket peer has had its close handshake.
    if (mSessions.empty()) mNetwork->stop();
}

void Emulator::Impl::shutdownSession(Session& s) {
    // The session may have ended between the posting of this call and its turn on the strand.
    if (s.gone) return;
    s.idleTimer->cancel();
    s.out->cancel();
    s.resumeTimer->cancel();
    s.pressureTimer->cancel();
    s.faultPaused = s.pressured = false;
    // Reading has to go on, or the peer's close frame would never be read and the close handshake
    // could not complete.
    if (s.paused) {
        s.paused->resume_reading();
        s.paused.reset();
    }
    // Passing an error code keeps close() from throwing when the connection is already past
    // closing; the result is not needed.
    websocketpp::lib::error_code wec;
    mServer->close(s.hdl, websocketpp::close::status::going_away, "emulator stopping", wec);
}

void Emulator::Impl::accept() {
    if (mStopping || !mAcceptor || !mAcceptor->is_open()) return;
    // The connection is made before its peer is known, because its socket is tied to a loop from
    // the start. One accept is outstanding at a time, and onAccepted begins the next.
    ConnPtr con = mServers[pickLoop()]->get_connection();
    if (!con) return;
    mAcceptor->async_accept(
        con->get_raw_socket(),
        asio::bind_executor(*mAcceptStrand,
                            [this, con](const asio::error_code& ec) { onAccepted(con, ec); }));
}

void Emulator::Impl::onAccepted(const ConnPtr& con, const asio::error_code& ec) {
    if (ec) {
        con->terminate(websocketpp::lib::error_code());
        // The acceptor was closed or cancelled, so the chain of accepts ends here.
        if (ec == asio::error::operation_aborted) return;
        if (outOfDescriptors(ec)) {
            pauseAccepting(ec);
        } else {
            accept();
        }
        return;
    }
    // A success ends the back-off: the next shortage starts again at 50 ms and is logged anew.
    mAcceptDelayMs = 0;
    // A copy, so the job posted below acts on the faults as they were when the connection was
    // accepted.
    const Faults f = faults();
    if (f.silentHandshake) {
        trace("tcp connection held without a TLS handshake (fault)");
        // Holding the pointer keeps the socket open; once the last reference went, the peer would
        // see the connection close.
        mSilent.push_back(con);
    } else {
        // On the connection's own loop from its first step on.
        asio::post(*con->get_strand(), [this, con, f] {
            // Must come before start(), which begins the TLS handshake that presents the
            // certificate.
            if (f.wrongHostCertificate) mTls.serveWrongHost(con->get_socket().native_handle());
            con->start();
        });
    }
    accept();
}

// The first loop below the fill, in order; once all are at it, the one with the fewest sessions,
// ties broken in turn (a burst of connections is counted only once upgraded).
size_t Emulator::Impl::pickLoop() {
    // With a fill of 2, session counts of 2, 1, 0 pick loop 1. Counts of 2, 3, 2 have no loop
    // below the fill; starting from loop 1, the search then settles on loop 2, since loop 0 only
    // equals it. A fill of 0 skips the first stage.
    const size_t n = mServers.size();
    const size_t fill = mConfig.connectionsPerNetworkThread;
    for (size_t i = 0; i < n && fill > 0; ++i) {
        if (mLoopSessions[i] < fill) return i;
    }
    const size_t start = mNextLoop++ % n;
    size_t best = start;
    for (size_t k = 1; k < n; ++k) {
        const size_t i = (start + k) % n;
        if (mLoopSessions[i] < mLoopSessions[best]) best = i;
    }
    return best;
}

size_t Emulator::Impl::loopOf(const ConnPtr& con) const {
    const asio::io_context* loop = &con->get_strand()->context();
    for (size_t i = 0; i < mNetwork->size(); ++i) {
        // Loops are told apart by address; a connection that matches none is counted under loop 0.
        if (&mNetwork->loop(i) == loop) return i;
    }
    return 0;
}

// The peer stays in the listen queue, so the listening socket stays readable: retrying at once
// would spin until a descriptor frees up.
void Emulator::Impl::pauseAccepting(const asio::error_code& ec) {
    // A delay of 0 marks the first failure in a row, so a long shortage is logged once and not at
    // every retry.
    if (mAcceptDelayMs == 0) {
        log("accept failed (" + ec.message() + "), retrying in 50 ms, then less often up to 1 s");
    }
    // Gives 50, 100, 200, 400, 800 and then 1000 ms for each further failure.
    mAcceptDelayMs = mAcceptDelayMs == 0 ? 50 : std::min(1000, mAcceptDelayMs * 2);
    ++mAcceptPauses;
    mAcceptTimer->expires_after(std::chrono::milliseconds(mAcceptDelayMs));
    mAcceptTimer->async_wait(asio::bind_executor(*mAcceptStrand, [this](const asio::error_code& e) {
        // A cancelled wait arrives with an error, so shutdown does not resume accepting.
        if (!e) accept();
    }));
}

void Emulator::Impl::onHttp(Hdl hdl) {
    ConnPtr con = mServer->get_con_from_hdl(hdl);
    const RecordingRequest& req = con->get_request();
    HttpRequest request;
    std::string requestLine;
    // Taken from the raw head because websocketpp's own header map joins repeated names into one
    // value, while the credential checks count repetitions.
    splitHead(req.rawHead(), &requestLine, &request.headers);
    request.method = req.get_method();
    request.target = req.get_uri();
    request.body = req.get_body();
    const Route route = routeOf(request.target);
    // Read once, so a change of the faults during a slow job does not alter this reply.
    const int delay = faults().replyDelayMs;
    log("http " + con->get_remote_endpoint() + " " + request.method + " " + route.path + " (" +
        std::to_string(request.body.size()) + " bytes)");
    for (const auto& h : request.headers) {
        trace("  http > " + h.first + ": " + maskHeader(h.first, h.second));
    }
    // Recorded before the answer is worked out, so refused requests appear as well; the number
    // ties the reply to its record later.
    const uint64_t record = recordHttp(request);

    HttpAnswer answer = mEndpoints->answer(request, route);
    if (!answer.job) {
        httpReply(con, record, answer.response, false, delay);
        return;
    }
    // The decoder pool takes a std::function, whose closure must be copyable, so the job is shared
    // instead of moved in.
    std::shared_ptr<OneShotJob> job = std::move(answer.job);
    if (!mDecoders) {
        httpReply(con, record, HttpEndpoints::runOneShot(*job), false, delay);
        return;
    }
    // Must be called before this handler returns, or websocketpp would send a reply right then.
    con->defer_http_response();
    StrandPtr strand = con->get_strand();
    mDecoders->post([this, strand, con, record, delay, job]() {
        const HttpResponse response = HttpEndpoints::runOneShot(*job);
        // Back to the connection's strand, as the connection must not be touched from a decoder
        // thread. The captured pointer keeps it alive until the reply.
        asio::post(*strand, [this, con, record, delay, response]() {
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

// A delayed reply takes two passes: the first only arms a timer, which calls back with `deferred`
// true and a delay of 0, and the second fills in and sends the response. Status and record are
// therefore set when the reply really goes out.
void Emulator::Impl::httpReply(const ConnPtr& con, uint64_t record, const HttpResponse& response,
                               bool deferred, int delayMs) {
    if (delayMs > 0) {
        // A job's reply was already deferred in onHttp, and websocketpp accepts that only once per
        // request.
        if (!deferred) con->defer_http_response();
        // The timer is held by its own handler; destroyed at the end of this block, it would
        // cancel the wait.
        auto timer = std::make_shared<asio::steady_timer>(con->get_strand()->context(),
                                                          std::chrono::milliseconds(delayMs));
        timer->async_wait(asio::bind_executor(
            *con->get_strand(), [this, timer, con, record, response](const asio::error_code&) {
                httpReply(con, record, response, true, 0);
            }));
        return;
    }
    con->set_status(static_cast<websocketpp::http::status_code::value>(response.status));
    con->set_body(response.body);
    con->append_header("Content-Type", "application/json");
    for (const auto& h : response.headers) con->append_header(h.first, h.second);
    // Hands over the whole body again, since recordHttp kept only its start.
    mRecords.replied(record, response.status, con->get_request().get_body());
    trace("  http < " + std::to_string(response.status) + " " + response.body);
    for (const auto& h : response.headers) {
        trace("  http < " + h.first + ": " + maskHeader(h.first, h.second));
    }
    // A reply that was not deferred is sent by websocketpp itself when the HTTP handler returns.
    // For a deferred one, an error such as a client that has left is dropped.
    if (deferred) {
        websocketpp::lib::error_code ec;
        con->send_http_response(ec);
    }
}

Emulator::Emulator(Config config) : mImpl(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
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
