#pragma once
// The emulator's wiring (Emulator::Impl), shared by its two halves: Emulator.cpp (start and stop,
// the network thread, accepting, the HTTP exchanges) and Sessions.cpp (the WebSocket
// connections: sessions, their timers, back-pressure, the way to the decoder and back).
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
        DropPlan drop;             // Faults::dropAfterMin/Max
        bool silent = false;       // dropped the "silent" way: nothing is answered any more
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

    // Emulator.cpp: start() in its steps (each returns what failed, or ""), stop, accepting.
    std::string startEngine();
    std::string startServer();
    std::string listen();
    void runNetworkThread();
    void shutdownOnIo();

    void accept();
    void onAccepted(const ConnPtr& con, const asio::error_code& ec);
    void pauseAccepting(const asio::error_code& ec);

    // Sessions.cpp: the WebSocket connections.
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

    // Written on the network thread (the backlog also by the decoder threads), read by stats().
    BacklogCounters mBacklog;
    std::atomic<size_t> mPeakQueued{0};
    std::atomic<uint64_t> mReadPauses{0}, mBacklogRefusals{0}, mAcceptPauses{0};

    std::atomic<int> mRefusedUpgrades{0};  // under Faults::refuseUpgradeCount, since setFaults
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

}  // namespace rasr_emulator
