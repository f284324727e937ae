#pragma once
// The emulator's wiring (Emulator::Impl), shared by its two halves: Emulator.cpp (start and stop,
// the network threads, accepting, the HTTP exchanges) and Sessions.cpp (the WebSocket
// connections: sessions, their timers, back-pressure, the way to the decoder and back).
// Threads: an event loop per network thread (NetworkThreads), each with a websocketpp endpoint of
// its own; accepting (on the first loop, on a strand of its own) deals connections out to them in
// turn. What belongs to one connection (its session, timers, replies, websocketpp's state) is
// touched only on that connection's strand; the session map is under a mutex.
// What is decided is decided elsewhere, free of I/O: where a request goes (Routes), the HTTP
// endpoints and upgrade verdicts (HttpEndpoints), the streaming protocol (StreamLogic),
// credentials (Auth), reply faults (FaultInjection). The records (Records), the outgoing replies
// (OutgoingQueue), the decoder threads (DecoderThreads) and TLS (ServerTls) have rooms of their
// own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Auth.h"
#include "DecoderThreads.h"
#include "Emulator.h"
#include "Engine.h"
#include "FaultInjection.h"
#include "HttpEndpoints.h"
#include "NetworkThreads.h"
#include "OutgoingQueue.h"
#include "Records.h"
#include "ServerTls.h"
#include "StreamLogic.h"
#include "WsServer.h"

namespace rasr_emulator {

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
        mRefusedUpgrades = 0;
    }
    Faults faults() const {
        std::lock_guard<std::mutex> lock(mFaultMutex);
        return mFaults;
    }

  private:
    struct Session {
        Hdl hdl;
        StrandPtr strand;  // the connection's: everything below is touched on it only
        size_t loop = 0;   // the network thread it is on
        uint64_t record = 0;
        int id = 0;
        Faults faults;
        std::shared_ptr<StreamLogic> logic;
        std::unique_ptr<DecoderLane> lane;  // null: the logic runs on the connection's strand
        std::shared_ptr<OutgoingQueue> out;
        int audioMessages = 0;
        size_t texts = 0, binaries = 0;
        uint64_t audioBytes = 0;
        bool gone = false;
        std::unique_ptr<asio::steady_timer> idleTimer, resumeTimer, pressureTimer, closeTimer;
        std::unique_ptr<asio::steady_timer> floodTimer;
        // The idle timer is armed once and looks at the last message when it fires, so that a
        // message costs a clock reading instead of a timer cancelled and set again.
        std::chrono::steady_clock::time_point lastMessage;
        bool idleArmed = false;
        bool faultPaused = false;  // stopReadingMs
        bool pressured = false;    // back-pressure: too much unsent or undecoded
        bool refusing = false;     // audio refused for the backlog; until the next text message
        ConnPtr paused;            // set while reading is paused
        DropPlan drop;             // Faults::dropAfterMin/Max
        bool silent = false;       // dropped the "silent" way: nothing is answered any more
        bool closeDue = false;     // Faults::closeStallMs: the close waits for its timer
        // Faults::floodReplies: the recognition flooded now (empty: none), the replies it has had
        // since its START reply, and the connection's count so far.
        std::string floodTrace;
        bool floodArmed = false;  // the next round's timer is set
        std::chrono::steady_clock::time_point floodSince;
        uint64_t floodSentNow = 0, floodSent = 0;
    };
    using SessionPtr = std::shared_ptr<Session>;

    void log(const std::string& line) {
        if (!mConfig.logRequests && !mConfig.trace) return;
        // One line at a time, whichever thread logs: a sink need not be thread-safe.
        std::lock_guard<std::mutex> lock(mLogMutex);
        if (mConfig.logSink) {
            mConfig.logSink(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void trace(const std::string& line) {
        if (mConfig.trace) log(line);
    }

    // Emulator.cpp: start() in its steps (each returns what failed, or ""), stop, accepting.
    std::string startEngine();
    std::string startServer();
    std::unique_ptr<Server> makeServer(asio::io_context& loop);
    std::string listen();
    void shutdownOnIo();
    void shutdownSession(Session& s);
    size_t queuedNow() const;

    void accept();
    size_t pickLoop();
    size_t loopOf(const ConnPtr& con) const;
    void onAccepted(const ConnPtr& con, const asio::error_code& ec);
    void pauseAccepting(const asio::error_code& ec);

    // Sessions.cpp: the WebSocket connections.
    bool onValidate(Hdl hdl);
    SessionPtr newSession(Hdl hdl, uint64_t record, int id, const Faults& f, Mode mode);
    void onOpen(Hdl hdl);
    void onClosed(Hdl hdl, bool failed);
    void onMessage(const SessionPtr& s, Server::message_ptr msg);
    void onPing(Hdl hdl);
    SessionPtr session(Hdl hdl) {
        std::lock_guard<std::mutex> lock(mSessionsMutex);
        auto it = mSessions.find(hdl);
        return it == mSessions.end() ? nullptr : it->second;
    }
    void armIdle(const SessionPtr& s);
    void waitIdle(const SessionPtr& s, std::chrono::steady_clock::time_point due);
    void recordMessage(const SessionPtr& s, bool text, const std::string& payload);
    void pauseAfterStart(const SessionPtr& s);
    void faultClose(const SessionPtr& s, const std::string& why);
    void closeNow(const SessionPtr& s, const std::string& why);
    void resetNow(const SessionPtr& s, const std::string& why);
    void startFlood(const SessionPtr& s, const std::string& traceId);
    void floodTick(const SessionPtr& s);
    bool dropDue(const SessionPtr& s);
    void faultDrop(const SessionPtr& s);
    int upgradeRefusal(const Faults& f);

    void toDecoder(const SessionPtr& s, bool text, const std::string& payload);
    void deliver(const SessionPtr& s, const std::vector<Reply>& replies);
    void send(const SessionPtr& s, const std::string& text);

    size_t queued(const Session& s) const;
    void notePeak(std::atomic<size_t>& peak, size_t value);
    void checkPressure(const SessionPtr& s);
    void watchPressure(const SessionPtr& s);
    void updateReading(const SessionPtr& s);

    // Emulator.cpp: the HTTP exchanges.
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

    // Written on the connections' strands (the backlog also by the decoder threads), read by
    // stats().
    BacklogCounters mBacklog;
    std::atomic<size_t> mPeakQueued{0};
    std::atomic<uint64_t> mReadPauses{0}, mBacklogRefusals{0}, mAcceptPauses{0};

    std::atomic<int> mRefusedUpgrades{0};  // under Faults::refuseUpgradeCount, since setFaults
    std::atomic<uint16_t> mPort{0};
    std::atomic<bool> mRunning{false};
    mutable std::mutex mLifeMutex;  // the loops against stats() while stop() tears them down
    std::unique_ptr<NetworkThreads> mNetwork;
    std::vector<std::unique_ptr<Server>> mServers;  // one per loop
    // The first endpoint, for what acts on one connection alone (its handle, send, close): that
    // goes through any endpoint to the connection, whichever endpoint it came from.
    Server* mServer = nullptr;
    // WebSocket sessions on each loop, for dealing out new connections.
    std::unique_ptr<std::atomic<size_t>[]> mLoopSessions;
    size_t mNextLoop = 0;  // on the accepting strand: where the search for the fewest starts
    std::unique_ptr<asio::ip::tcp::acceptor> mAcceptor;
    std::unique_ptr<asio::steady_timer> mAcceptTimer;
    std::unique_ptr<asio::strand<asio::io_context::executor_type>> mAcceptStrand;
    std::mutex mLogMutex;

    mutable std::mutex mSessionsMutex;
    std::map<Hdl, SessionPtr, std::owner_less<Hdl>> mSessions;
    std::atomic<int> mNextId{0};
    std::atomic<bool> mStopping{false};

    // On the accepting strand only:
    std::vector<ConnPtr> mSilent;  // accepted, never handshaken (fault)
    int mAcceptDelayMs = 0;        // > 0 while accepting waits for descriptors
};

}  // namespace rasr_emulator
