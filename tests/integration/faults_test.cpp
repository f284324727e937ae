// What an application sees when the service misbehaves: refused and never-answered handshakes,
// connections that break mid-stream, a server that stays silent, slow or odd replies, stale
// credentials, a service that restarts or is not there at all. For each: the events in their
// order, nothing lost that the client promises to deliver, every wait within its bound, and the
// next write repairing the connection where it should.

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"

namespace {

using namespace rasr_faults;

using Clock = std::chrono::steady_clock;

class Faults : public ClientFixture {
  protected:
    // The emulator again on the port the client already knows.
    void restartOnSamePort(const std::function<void(rasr_emulator::Config&)>& modify = {}) {
        const uint16_t port = emulator().port();
        restart([&](rasr_emulator::Config& c) {
            if (modify) modify(c);
            c.port = port;
        });
    }

    // One whole recognition of `audio` (sent as the pieces given) on the current connection,
    // which must be usable: every piece is sent, then END; returns once the end event is in.
    void recognise(RAsrClient& c, const std::string& key, const std::vector<std::string>& pieces) {
        ASSERT_TRUE(watch.writeUntilSent(c, key, pieces.at(0)));
        const size_t sent = watch.piecesSent(key);
        for (size_t i = 1; i < pieces.size(); ++i) c.writeAudio(pieces[i]);
        EXPECT_EQ(watch.piecesSent(key), sent + pieces.size() - 1);
        const size_t ends = events.count(RAsrEvent::TYPE_SENTENCEEND);
        c.send_end();
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end", ends + 1));
    }

    static std::string joined(const std::vector<std::string>& pieces) {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }

    static std::vector<std::string> pieces(size_t n, size_t size, unsigned seed) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(speech(size, seed + unsigned(i)));
        return out;
    }

    std::vector<int> upgradeStatuses() {
        std::vector<int> out;
        for (const auto& r : emulator().connections()) out.push_back(r.upgradeStatus);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Handshakes that do not succeed

class RefusedHandshake : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedHandshake, FailsEachAttemptThenRecoversWhenTheServiceDoes) {
    const int status = GetParam();
    restart([&](rasr_emulator::Config& c) { c.faults.refuseUpgradeStatus = status; });
    const std::string key = "refused-" + std::to_string(status);
    auto c = client(key, Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));

    // Every write that meets the failed connection rebuilds it, without a pause of its own.
    const std::string piece = speech(3200);
    c->writeAudio(piece);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", 2));

    emulator().setFaults(rasr_emulator::Faults{});
    c->writeAudio(piece);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(3, 3200, 7);
    recognise(*c, key, audio);
    c->close();
    c.reset();

    EXPECT_EQ(events.all(), (std::vector<Event>{kFail, kFail, kOpen, kStarted,
                                                finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(upgradeStatuses(), (std::vector<int>{status, status, 101}));
    EXPECT_EQ(logCount("reconnect: Client " + key + " may went wrong"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedHandshake, ::testing::Values(401, 404, 500),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "Http" + std::to_string(i.param);
                         });

TEST_F(Faults, HandshakeNeverAnsweredFailsWithinItsBoundThenTheNextWriteRebuilds) {
    restart([](rasr_emulator::Config& c) { c.faults.silentHandshake = true; });
    auto c = client("unanswered", Auth::Token);
    ASSERT_TRUE(c->start());
    // The handshake's own timeout (a few seconds) ends the attempt; the bound is generous.
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", 1,
                               std::chrono::seconds(30)));
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 0u);

    // close on a failed connection has nothing to wait for.
    const auto t0 = Clock::now();
    c->close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

    emulator().setFaults(rasr_emulator::Faults{});
    c->writeAudio(speech(3200));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(2, 3200, 3);
    recognise(*c, "unanswered", audio);
    c.reset();

    EXPECT_EQ(events.all(), (std::vector<Event>{kFail, kOpen, kStarted, finalEvent(joined(audio)),
                                                kEnd, kClose}));
    EXPECT_EQ(logCount("reconnect: Client unanswered may went wrong"), 1u);
}

TEST_F(Faults, UnreachablePortFailsEveryAttemptAndLeavesNoThreadBehind) {
    const int threadsBefore = threadCount();
    const uint16_t port = closedPort();
    ASSERT_NE(port, 0);
    auto c = std::make_unique<RAsrClient>("unreachable");
    ASSERT_TRUE(c->init("", "", false, token(), project(),
                        "wss://127.0.0.1:" + std::to_string(port), STREAM_MODE::_SHORT));
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    c->setCaFile(caFile());
    c->setMessageHandler(events.callback());
    // Launching succeeds: the refusal arrives as the fail event.
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    for (size_t n = 2; n <= 4; ++n) {
        c->writeAudio(speech(320));
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", n));
    }
    const auto t0 = Clock::now();
    c->close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    c.reset();

    EXPECT_EQ(events.all(), std::vector<Event>(4, kFail));
    EXPECT_EQ(logCount("reconnect: Client unreachable may went wrong"), 3u);
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// ---------------------------------------------------------------------------------------------
// Connections that end under a running stream

struct DropCase {
    const char* name;
    bool abrupt;
    int closeCode;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class DropWhileClosing : public Faults, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropWhileClosing, CloseReturnsOnTheDropAndAWriteAfterItRebuilds) {
    const DropCase drop = GetParam();
    restart([&](rasr_emulator::Config& c) {
        c.faults.closeAfterAudioMessages = 3;
        c.faults.closeAbruptly = drop.abrupt;
        c.faults.closeCode = drop.closeCode;
    });
    const std::string key = std::string("drop-") + drop.name;
    auto c = client(key, Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(3200);
    ASSERT_TRUE(watch.writeUntilSent(*c, key, piece));
    c->writeAudio(piece);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    c->writeAudio(piece);  // the third: the server ends the connection on it

    // No END was sent, so close would wait for its whole bound, but the connection ends first.
    const auto t0 = Clock::now();
    c->close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));

    c->writeAudio(piece);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    c.reset();

    // A connection that was open ends with the close event only, however it broke.
    EXPECT_EQ(events.all(), (std::vector<Event>{kOpen, kStarted, kClose, kOpen, kClose}));
    EXPECT_EQ(emulator().connections().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ways, DropWhileClosing,
                         ::testing::Values(DropCase{"normal", false, 1000},
                                           DropCase{"app_code", false, 4000},
                                           DropCase{"reset", true, 1000}),
                         [](const ::testing::TestParamInfo<DropCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(Faults, ServerRestartedBetweenWritesTheStreamContinuesOnANewConnection) {
    // Signed: the keys survive a restart of the service, its issued tokens do not.
    auto c = client("restarted", Auth::Signed);
    ASSERT_TRUE(c->startAKSK());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "restarted", speech(3200)));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));

    restartOnSamePort();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE));
    c->writeAudio(speech(3200));  // dropped; rebuilds
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    const auto audio = pieces(3, 3200, 11);
    recognise(*c, "restarted", audio);
    c->close();
    c.reset();

    EXPECT_EQ(events.all(), (std::vector<Event>{kOpen, kStarted, kClose, kOpen, kStarted,
                                                finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(upgradeStatuses(), std::vector<int>{101});  // the new service's record
}

TEST_F(Faults, ServerDownBetweenWritesEachWriteRetriesUntilItIsBack) {
    auto c = client("down", Auth::Signed);
    ASSERT_TRUE(c->startAKSK());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "down", speech(3200)));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));

    const rasr_emulator::Config cfg = [&] {
        rasr_emulator::Config k = config();
        k.port = emulator().port();
        return k;
    }();
    emulator().stop();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE));
    for (size_t n = 1; n <= 2; ++n) {
        c->writeAudio(speech(3200));
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", n));
    }
    startWith(cfg);
    c->writeAudio(speech(3200));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    const auto audio = pieces(2, 3200, 21);
    recognise(*c, "down", audio);
    c->close();
    c.reset();

    EXPECT_EQ(events.all(),
              (std::vector<Event>{kOpen, kStarted, kClose, kFail, kFail, kOpen, kStarted,
                                  finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(logCount("reconnect: Client down may went wrong"), 3u);
}

// ---------------------------------------------------------------------------------------------
// Servers that answer late, slowly, never, or oddly

TEST_F(Faults, ServerSilentAfterEndCloseReturnsAtItsBound) {
    restart([](rasr_emulator::Config& c) { c.faults.silentAfterEnd = true; });
    auto c = client("silent-end", Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "silent-end", speech(3200)));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    c->send_end();
    const auto t0 = Clock::now();
    c->close();  // waits for an end that never comes: 20 s
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(40));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
    c.reset();
    EXPECT_EQ(events.all(), (std::vector<Event>{kOpen, kStarted, kClose}));
}

TEST_F(Faults, ServerSilentAfterEndDestructorDoesNotWait) {
    restart([](rasr_emulator::Config& c) { c.faults.silentAfterEnd = true; });
    auto c = client("silent-end-destroyed", Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "silent-end-destroyed", speech(3200)));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    c->send_end();
    const auto t0 = Clock::now();
    c.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
    EXPECT_EQ(events.all(), (std::vector<Event>{kOpen, kStarted, kClose}));
}

TEST_F(Faults, DelayedRepliesLoseNothingAndCloseWaitsForTheEnd) {
    restart([](rasr_emulator::Config& c) { c.faults.replyDelayMs = 400; });
    auto c = client("delayed", Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    // The acknowledgement of START is still on its way while these go out: the connection is
    // usable from the open event on.
    const auto audio = pieces(10, 3200, 5);
    ASSERT_TRUE(watch.writeUntilSent(*c, "delayed", audio[0]));
    for (size_t i = 1; i < audio.size(); ++i) c->writeAudio(audio[i]);
    EXPECT_EQ(watch.piecesSent("delayed"), audio.size());
    c->send_end();
    const auto t0 = Clock::now();
    c->close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    c.reset();
    EXPECT_EQ(events.all(),
              (std::vector<Event>{kOpen, kStarted, finalEvent(joined(audio)), kEnd, kClose}));
}

// A recognition reopened on a connection whose server answers late. The client sends a START
// for the first write after the end; the writes that follow before the acknowledgement must not
// send further STARTs: the server refuses a START while one is open, and that refusal would
// tear the connection down.
TEST_F(Faults, ReopenUnderDelayedRepliesSendsOneStart) {
    restart([](rasr_emulator::Config& c) { c.faults.replyDelayMs = 400; });
    auto c = client("reopen-delayed", Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto first = pieces(2, 3200, 1);
    recognise(*c, "reopen-delayed", first);
    ASSERT_TRUE(watch.settled("reopen-delayed"));

    // The application keeps writing at its own pace while the new START is being acknowledged.
    const auto second = speech(3200, 99);
    ASSERT_TRUE(watch.writeUntilSent(*c, "reopen-delayed", second));
    const size_t ends = events.count(RAsrEvent::TYPE_SENTENCEEND);
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end", ends + 1));
    c->close();
    c.reset();

    for (const Event& e : events.all()) EXPECT_NE(e.text.rfind("ERROR ", 0), 0u) << e;
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    size_t starts = 0;
    for (const auto& t : records[0].texts) starts += t.find("\"START\"") != std::string::npos;
    EXPECT_EQ(starts, 2u);
}

TEST_F(Faults, SlowReaderLosesNothing) {
    // The server stops reading for a while after START; the application goes on writing 1.5 MB,
    // which the kernel's buffers cannot all hold meanwhile.
    restart([](rasr_emulator::Config& c) { c.faults.stopReadingMs = 2000; });
    auto c = client("slow-reader", Auth::Token, STREAM_MODE::_SHORT, "60");
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(48, 32000, 40);
    const auto t0 = Clock::now();
    recognise(*c, "slow-reader", audio);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));
    c->close();
    c.reset();
    EXPECT_EQ(events.all(),
              (std::vector<Event>{kOpen, kStarted, finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(emulator().connections().at(0).binarySizes, std::vector<size_t>(48, 32000));
}

TEST_F(Faults, ServerThatStopsReadingBoundsTheSendQueueAndTheDropIsReportedOnce) {
    // The server stops reading after START and does not resume while the test writes: beyond
    // the kernel's buffers, the send queue fills to its bound and the rest is dropped.
    restart([](rasr_emulator::Config& c) {
        c.faults.stopReadingMs = 3600 * 1000;
        c.idleTimeoutMs = 0;
    });
    const size_t bound = size_t{1} << 20;
    auto c = client("stalled", Auth::Token, STREAM_MODE::_SHORT, "60");
    c->setMaxQueuedBytes(bound);
    EXPECT_EQ(c->getQueuedBytes(), 0u);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(32000);
    ASSERT_TRUE(watch.writeUntilSent(*c, "stalled", piece));

    const size_t sentBefore = watch.piecesSent("stalled");
    const long rssBefore = rssKb();
    const size_t writes = 8192;  // 256 MB
    for (size_t i = 0; i < writes; ++i) c->writeAudio(piece);
    const long grownKb = rssKb() - rssBefore;
    // What waits behind the write under way; the backlog that write took with it when it began
    // is not counted (and may be all of it), but held within the memory bound below.
    const size_t queued = c->getQueuedBytes();
    const size_t dropped = writes - (watch.piecesSent("stalled") - sentBefore);

    EXPECT_LE(queued, bound);
    EXPECT_GT(dropped, writes / 2);
    // What is held is the queue and the batch being written, not what the application wrote.
    EXPECT_LT(grownKb, 64 * 1024) << "resident memory grew by " << grownKb << " KiB";
    // Once per episode: a slow machine can drain part of the queue into the kernel's buffers
    // between two writes, which ends one episode and starts the next.
    const size_t episodes = logCount("WebSocketClient stalled send queue full (");
    EXPECT_GE(episodes, 1u);
    EXPECT_LT(episodes, dropped);

    // Stopping the service ends the connection, and with it the queue.
    restart([](rasr_emulator::Config&) {});
    ASSERT_TRUE(events.waitCount([](const Event& e) {
        return e.type == RAsrEvent::TYPE_CONNECTION_CLOSE ||
               e.type == RAsrEvent::TYPE_CONNECTION_FAIL;
    }));
    EXPECT_EQ(c->getQueuedBytes(), 0u);
    c->close();
    // Every dropped piece is in exactly one episode's report, and every episode is reported.
    const std::regex report(
        "WebSocketClient stalled dropped ([0-9]+) audio pieces \\(([0-9]+) "
        "bytes\\) while the send queue was full");
    const std::string log = rasr_test::runLog();
    size_t reports = 0, reportedPieces = 0, reportedBytes = 0;
    for (std::sregex_iterator m(log.begin(), log.end(), report), end; m != end; ++m) {
        ++reports;
        reportedPieces += std::stoul((*m)[1]);
        reportedBytes += std::stoul((*m)[2]);
    }
    EXPECT_EQ(reports, episodes);
    EXPECT_EQ(reportedPieces, dropped);
    EXPECT_EQ(reportedBytes, dropped * piece.size());
}

// On a runtime the pieces wait for the loop's flush tick in the connection's outbox, and count
// against the same bound: a server that pauses its reading loses nothing of a stream the bound
// holds, and one that stops for good sees the queue fill to the bound, the rest dropped and
// memory held to the queue.
TEST_F(Faults, OnARuntimeASlowReaderLosesNothingAndAStoppedOneIsBounded) {
    auto runtime = std::make_shared<com::vessik::speech::RAsrRuntime>(1);
    restart([](rasr_emulator::Config& c) { c.faults.stopReadingMs = 2000; });
    auto slow = client("rt-slow-reader", Auth::Token, STREAM_MODE::_SHORT, "60");
    slow->setRuntime(runtime);
    ASSERT_TRUE(slow->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(48, 32000, 40);
    recognise(*slow, "rt-slow-reader", audio);
    slow->close();
    slow.reset();
    EXPECT_EQ(events.all(),
              (std::vector<Event>{kOpen, kStarted, finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(emulator().connections().at(0).binarySizes, std::vector<size_t>(48, 32000));

    restart([](rasr_emulator::Config& c) {
        c.faults.stopReadingMs = 3600 * 1000;
        c.idleTimeoutMs = 0;
    });
    const size_t bound = size_t{1} << 20;
    auto stalled = client("rt-stalled", Auth::Token, STREAM_MODE::_SHORT, "60");
    stalled->setRuntime(runtime);
    stalled->setMaxQueuedBytes(bound);
    ASSERT_TRUE(stalled->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "", 2));
    const std::string piece = speech(32000);
    ASSERT_TRUE(watch.writeUntilSent(*stalled, "rt-stalled", piece));
    const size_t sentBefore = watch.piecesSent("rt-stalled");
    const long rssBefore = rssKb();
    const size_t writes = 8192;  // 256 MB
    for (size_t i = 0; i < writes; ++i) stalled->writeAudio(piece);
    const long grownKb = rssKb() - rssBefore;
    const size_t dropped = writes - (watch.piecesSent("rt-stalled") - sentBefore);
    EXPECT_LE(stalled->getQueuedBytes(), bound);
    EXPECT_GT(dropped, writes / 2);
    EXPECT_LT(grownKb, 64 * 1024) << "resident memory grew by " << grownKb << " KiB";
    restart([](rasr_emulator::Config&) {});
    EXPECT_TRUE(events.waitCount(
        [](const Event& e) {
            return e.type == RAsrEvent::TYPE_CONNECTION_CLOSE ||
                   e.type == RAsrEvent::TYPE_CONNECTION_FAIL;
        },
        2));
    EXPECT_EQ(stalled->getQueuedBytes(), 0u);
}

struct OddReply {
    const char* shape;
    // The events the reply to START produces; the stream goes on unless it reported an error.
    std::vector<Event> produced;
    bool endsConnection;
};

void PrintTo(const OddReply& r, std::ostream* os) {
    *os << r.shape;
}

class OddRepliesSeenByTheClient : public Faults, public ::testing::WithParamInterface<OddReply> {};

TEST_P(OddRepliesSeenByTheClient, ApplicationSeesWhatTheReplySaysAndTheStreamGoesOn) {
    const OddReply odd = GetParam();
    restart([&](rasr_emulator::Config& c) { c.faults.badReplies = odd.shape; });
    const std::string key = std::string("odd-") + odd.shape;
    auto c = client(key, Auth::Token);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(4, 3200, 60);
    std::vector<Event> expected{kOpen};
    expected.insert(expected.end(), odd.produced.begin(), odd.produced.end());
    if (odd.endsConnection) {
        // Written until START has reached the service, and not after: a write that meets the
        // error reply would rebuild the connection while the fault still holds. The service
        // records START before it answers, so no write can follow the answer.
        ASSERT_TRUE(waitFor([&] {
            const auto records = emulator().connections();
            if (!records.empty() && !records[0].texts.empty()) return true;
            c->writeAudio(audio[0]);
            return false;
        }));
        ASSERT_TRUE(events.waitCount([](const Event& e) { return e.text.rfind("ERROR", 0) == 0; }));
        ASSERT_TRUE(watch.settled(key));
        emulator().setFaults(rasr_emulator::Faults{});
        c->writeAudio(audio[0]);  // dropped; rebuilds
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
        // The rebuild closes the old connection first: its close event comes before the open.
        expected.insert(expected.end(), {kClose, kOpen, kStarted});
    }
    // Otherwise the connection stays usable and the recognition the server opened goes on.
    recognise(*c, key, audio);
    c->close();
    c.reset();
    expected.insert(expected.end(), {finalEvent(joined(audio)), kEnd, kClose});
    EXPECT_EQ(events.all(), expected);
    EXPECT_EQ(emulator().connections().size(), odd.endsConnection ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ReplyShapes, OddRepliesSeenByTheClient,
    ::testing::Values(
        OddReply{
            "non-json", {{1, "this reply is not JSON", RAsrEvent::TYPE_CONNECTION_FAIL}}, false},
        OddReply{"root-array", {}, false}, OddReply{"unknown-resp-type", {}, false},
        OddReply{"segment-without-result", {{0, "FINAL ", RAsrEvent::TYPE_SENTENCESTART}}, false},
        OddReply{"numeric-error-code",
                 {{0, "ERROR  numeric error code", RAsrEvent::TYPE_SENTENCESTART}},
                 true}),
    [](const ::testing::TestParamInfo<OddReply>& i) {
        std::string n = i.param.shape;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// ---------------------------------------------------------------------------------------------
// Credentials the service no longer accepts

TEST_F(Faults, ExpiredTokenIsRefusedUntilTheApplicationRenewsIt) {
    auto c = std::make_unique<RAsrClient>("expired");
    ASSERT_TRUE(c->init("", "", false, emulator().issueToken(kUser, 0), project(), wssHost(),
                        STREAM_MODE::_SHORT));
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    c->setCaFile(caFile());
    c->setMessageHandler(events.callback());
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    c->writeAudio(speech(320));  // the rebuild uses the same, still expired, token
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", 2));

    // A renewed token reaches the next rebuild.
    ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), STREAM_MODE::_SHORT));
    c->writeAudio(speech(320));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(2, 3200, 80);
    recognise(*c, "expired", audio);
    c->close();
    c.reset();

    EXPECT_EQ(events.all(), (std::vector<Event>{kFail, kFail, kOpen, kStarted,
                                                finalEvent(joined(audio)), kEnd, kClose}));
    EXPECT_EQ(upgradeStatuses(), (std::vector<int>{401, 401, 101}));
}

TEST_F(Faults, StaleSignatureDateIsRefusedAndTheRebuildSignsAfresh) {
    // A service whose clock window admits no date at all sees every signature as stale.
    restart([](rasr_emulator::Config& c) { c.maxClockSkewSeconds = -1; });
    auto c = client("stale-date", Auth::Signed);
    ASSERT_TRUE(c->startAKSK());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    const auto refused = emulator().connections();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].upgradeStatus, 401);

    restartOnSamePort();
    c->writeAudio(speech(320));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto audio = pieces(2, 3200, 90);
    recognise(*c, "stale-date", audio);
    c->close();
    c.reset();

    EXPECT_EQ(events.all(), (std::vector<Event>{kFail, kOpen, kStarted, finalEvent(joined(audio)),
                                                kEnd, kClose}));
    auto dateOf = [](const rasr_emulator::ConnectionRecord& r) {
        for (const auto& h : r.headers)
            if (h.first == "X-Sdk-Date") return h.second;
        return std::string();
    };
    const auto accepted = emulator().connections();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].upgradeStatus, 101);
    ASSERT_EQ(dateOf(refused[0]).size(), 16u);  // 20261222T034956Z
    EXPECT_GE(dateOf(accepted[0]), dateOf(refused[0]));
}

}  // namespace
