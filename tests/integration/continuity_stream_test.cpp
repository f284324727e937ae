// The continuity policy end to end against the emulator's probe engine, whose every final result
// names the byte count and CRC-32 of exactly the audio it covers: with the policy on, the finals
// the application receives tile the written stream (every byte in one final, none in two, in
// order) through repeated drops; with it off, the same run loses audio as documented.

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/TokenSource.h>
#include <vessik/speech/speech_c.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"

namespace {

using com::vessik::speech::_CONTINUE;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::ContinuityStats;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrRuntime;
using com::vessik::speech::TokenSource;

constexpr size_t kPiece = 640;  // 20 ms at 16 kHz, 16 bit

// Sentences of speech between silences longer than the service's 500 ms tail, all in whole
// milliseconds, so that every sentence boundary falls on a millisecond the service can name.
std::string speechLikeAudio(int seconds, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out;
    uint32_t n = 0;
    while (out.size() < size_t(seconds) * 32000) {
        out += rasr_test::speech(std::uniform_int_distribution<int>(300, 4000)(gen), 16000, ++n);
        out += rasr_test::silence(std::uniform_int_distribution<int>(600, 1500)(gen));
    }
    out += rasr_test::speech(500, 16000, ++n);  // ends in speech: END finalises all of it
    return out;
}

// The final results in the order the application received them.
std::vector<std::string> finals(rasr_test::EventRecorder& events) {
    std::vector<std::string> out;
    for (const rasr_test::Event& e : events.all()) {
        if (e.type == RAsrEvent::TYPE_SENTENCESTART && e.text.rfind("FINAL bytes=", 0) == 0) {
            out.push_back(e.text.substr(6));
        }
    }
    return out;
}

struct Tiling {
    size_t covered = 0;  // bytes from the start that the finals tile exactly
    size_t finals = 0;   // finals that fit in that tiling
    std::string broken;  // the first final that does not, if any
};

// Walks the finals along the stream: each must be the CRC of the bytes right after the last.
Tiling tile(const std::string& stream, const std::vector<std::string>& texts) {
    Tiling t;
    for (const std::string& text : texts) {
        unsigned long long n = 0;
        unsigned crc = 0;
        if (std::sscanf(text.c_str(), "bytes=%llu crc32=%x", &n, &crc) != 2 ||
            t.covered + n > stream.size() ||
            crc32_z(0, reinterpret_cast<const Bytef*>(stream.data() + t.covered), n) != crc) {
            t.broken = text;
            return t;
        }
        t.covered += n;
        ++t.finals;
    }
    return t;
}

class ContinuityStreamTest : public EmulatorFixture {
  protected:
    std::unique_ptr<RAsrClient> client(bool continuity, const ContinuityOptions& o = {}) {
        auto c = std::make_unique<RAsrClient>("continuity");
        c->init("", "", false, token(), project(), wssHost(), _CONTINUE);
        c->setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "no");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        if (continuity) c->setContinuity(o);
        if (runtime) c->setRuntime(runtime);
        return c;
    }

    // Writes `audio` in 20 ms pieces, as fast as the stream goes: with the policy on, a piece
    // waits while more than `ahead` bytes are held (not yet final), as a live source is never
    // far ahead of the service (an empty write lets the client look at its connection again).
    // Without it the kernel's loopback buffers would let the writer run tens of seconds ahead,
    // and the buffer's bound, not the repair, would decide what the test sees.
    static void stream(RAsrClient& c, const std::string& audio, bool continuity,
                       uint64_t ahead = 320000) {
        for (size_t at = 0; at < audio.size(); at += kPiece) {
            c.writeAudio(audio.data() + at, std::min(kPiece, audio.size() - at));
            // A bound against a hang, not a measure: the stream should never stall this long.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (continuity && c.getContinuityStats().held > ahead) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    ADD_FAILURE() << "no final for a minute at byte " << at;
                    return;
                }
                c.writeAudio(audio.data(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Writes `audio` in 20 ms pieces as fast as the buffer has room for them: what a source that
    // can wait (a file) does when it sends faster than real time.
    static void streamAtFullSpeed(RAsrClient& c, const std::string& audio) {
        for (size_t at = 0; at < audio.size(); at += kPiece) {
            const size_t n = std::min(kPiece, audio.size() - at);
            // A bound against a hang, not a measure: the stream should never stall this long.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (c.getContinuityStats().room < n) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    ADD_FAILURE() << "no room for a minute at byte " << at;
                    return;
                }
                c.writeAudio(audio.data(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            c.writeAudio(audio.data() + at, n);
        }
    }

    size_t receivedAudio() {
        size_t n = 0;
        for (const auto& r : emulator().connections()) {
            for (size_t b : r.binarySizes) n += b;
        }
        return n;
    }

    void dropsEveryFewSeconds(const std::string& kinds = "clean,reset,error") {
        rasr_emulator::Faults f;
        f.dropAfterMin = 60;  // 60 to 400 messages of 20 ms (200 ms for held audio)
        f.dropAfterMax = 400;
        f.dropSeed = 20261222;
        f.dropKinds = kinds;
        emulator().setFaults(f);
    }

    rasr_test::EventRecorder events;
    // Set: the clients' connections run on this shared pool instead of a thread each.
    std::shared_ptr<RAsrRuntime> runtime;
};

// The repairs that matter most once more with the connections on a shared runtime, where the
// handlers, the dead-peer watch and the abandoned connections run on the pool's threads.
class ContinuityOnLoopTest : public ContinuityStreamTest,
                             public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ContinuityStreamTest::SetUp();
        // Two threads, so that two connections' strands (the abandoned one and its successor)
        // can run at once.
        if (GetParam()) runtime = std::make_shared<RAsrRuntime>(2);
    }
};

INSTANTIATE_TEST_SUITE_P(Threads, ContinuityOnLoopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "SharedRuntime" : "ThreadPerConnection";
                         });

// Five minutes of audio; the service drops every connection after a seeded random number of
// messages (cleanly, with a reset, with an ERROR, or by going silent) and issues tokens of two
// seconds, which the stream's token source keeps fresh.
TEST_P(ContinuityOnLoopTest, LongStreamThroughRepeatedDropsTilesEveryByteOnce) {
    restart([](rasr_emulator::Config& c) { c.tokenLifetimeSeconds = 2; });
    dropsEveryFewSeconds("clean,reset,error,silent");
    const std::string audio = speechLikeAudio(300, 1);
    ContinuityOptions o;
    o.pingIntervalMs = 100;
    o.pingTimeoutMs = 200;
    auto c = client(true, o);
    TokenSource tokens(httpsBase() + "/v3/auth/tokens", kUser, kPassword, kDomain, kProject);
    tokens.setCaFile(caFile());
    c->setCredentialsProvider(tokens.provider());
    ASSERT_TRUE(c->start());
    stream(*c, audio, true);
    c->send_end();
    c->close();
    const ContinuityStats s = c->getContinuityStats();
    const std::vector<std::string> texts = finals(events);
    const Tiling t = tile(audio, texts);
    EXPECT_EQ(t.broken, "") << "after " << t.finals << " finals covering " << t.covered;
    EXPECT_EQ(t.covered, audio.size());
    EXPECT_EQ(t.finals, texts.size());
    EXPECT_EQ(s.written, audio.size());
    EXPECT_EQ(s.discarded, 0u);
    EXPECT_EQ(s.unreplayed, 0u);
    EXPECT_GT(s.replays, 10u);  // the drops did land mid-sentence
    EXPECT_GT(emulator().connections().size(), 20u);
    for (const auto& r : emulator().connections()) EXPECT_EQ(r.upgradeStatus, 101);
    std::printf(
        "written %llu bytes, finalised %zu in %zu finals, %llu replays (%llu bytes), "
        "%llu rebuilds, %zu connections, 0 duplicates\n",
        (unsigned long long)s.written, t.covered, texts.size(), (unsigned long long)s.replays,
        (unsigned long long)s.replayed, (unsigned long long)s.rebuilds,
        emulator().connections().size());
}

// The same drops with a writer that goes as fast as the buffer has room: whatever the writer's
// pace, the buffer never lets go of audio that no final covered.
TEST_P(ContinuityOnLoopTest, LongStreamAtFullSpeedThroughRepeatedDropsLosesNothing) {
    dropsEveryFewSeconds("clean,reset,error,silent");
    const std::string audio = speechLikeAudio(180, 2);
    ContinuityOptions o;
    o.pingIntervalMs = 100;
    o.pingTimeoutMs = 200;
    auto c = client(true, o);
    ASSERT_TRUE(c->start());
    streamAtFullSpeed(*c, audio);
    c->send_end();
    c->close();
    const ContinuityStats s = c->getContinuityStats();
    const std::vector<std::string> texts = finals(events);
    const Tiling t = tile(audio, texts);
    EXPECT_EQ(t.broken, "") << "after " << t.finals << " finals covering " << t.covered;
    EXPECT_EQ(t.covered, audio.size());
    EXPECT_EQ(t.finals, texts.size());
    EXPECT_EQ(s.written, audio.size());
    EXPECT_EQ(s.discarded, 0u);
    EXPECT_EQ(s.unreplayed, 0u);
    EXPECT_EQ(s.discardEpisodes, 0u);
    EXPECT_GT(s.replays, 5u);
    std::printf(
        "full speed: written %llu bytes, finalised %zu in %zu finals, %llu replays (%llu bytes), "
        "discarded %llu, unreplayed %llu, %zu connections\n",
        (unsigned long long)s.written, t.covered, texts.size(), (unsigned long long)s.replays,
        (unsigned long long)s.replayed, (unsigned long long)s.discarded,
        (unsigned long long)s.unreplayed, emulator().connections().size());
}

// Every final's end on the stream's clock (the event's offset plus the segment's end) is where its
// bytes end in the written stream, through drops, replays and the new recognitions they open,
// while the segment's own times start again with each recognition.
TEST_P(ContinuityOnLoopTest, StreamClockPlacesEveryFinalWhereItsBytesEnd) {
    dropsEveryFewSeconds("clean,reset,error");
    const std::string audio = speechLikeAudio(90, 3);
    auto c = client(true);
    ASSERT_TRUE(c->start());
    streamAtFullSpeed(*c, audio);
    c->send_end();
    c->close();
    // Along the finals that tile the stream (whether they all do is the tests' above to say).
    std::vector<std::string> tiled;
    size_t placed = 0;
    for (const rasr_test::Event& e : events.all()) {
        if (e.type != RAsrEvent::TYPE_SENTENCESTART || e.text.rfind("FINAL bytes=", 0) != 0) {
            continue;
        }
        tiled.push_back(e.text.substr(6));
        const Tiling t = tile(audio, tiled);
        if (!t.broken.empty()) break;
        ASSERT_TRUE(e.streamEndMs.has_value()) << e;
        EXPECT_NEAR(double(*e.streamEndMs), double(t.covered) / 32.0, 1.0) << e;
        ++placed;
    }
    EXPECT_GT(c->getContinuityStats().replays, 2u);
    EXPECT_GT(placed, 10u);
}

// On a healthy connection every piece reaches the service whole, also a piece larger than the
// bound: the bound limits what stays held for a replay, never what the connection takes.
TEST_F(ContinuityStreamTest, APieceTheConnectionTakesIsSentWholeWhateverTheBound) {
    struct Case {
        uint32_t bufferMs;
        int pieceMs, pieces;
    };
    for (const Case& k : {Case{1000, 100, 20}, Case{1000, 2000, 3}, Case{30000, 100, 20}}) {
        SCOPED_TRACE(std::to_string(k.bufferMs) + " ms bound, pieces of " +
                     std::to_string(k.pieceMs) + " ms");
        restart([](rasr_emulator::Config&) {});  // a fresh record of what the service received
        ContinuityOptions o;
        o.bufferMs = k.bufferMs;
        auto c = client(true, o);
        ASSERT_TRUE(c->start());
        const std::string first = rasr_test::speech(20);
        c->writeAudio(first);
        ASSERT_TRUE(waitFor([&] {
            c->writeAudio(first.data(), 0);
            return c->getContinuityStats().unsent == 0;
        }));
        const std::string piece = rasr_test::speech(k.pieceMs);
        for (int i = 0; i < k.pieces; ++i) c->writeAudio(piece);
        const ContinuityStats s = c->getContinuityStats();
        EXPECT_EQ(s.discarded, 0u);
        EXPECT_EQ(s.unsent, 0u);
        EXPECT_EQ(s.sent, s.written);
        const size_t total = first.size() + piece.size() * size_t(k.pieces);
        EXPECT_TRUE(waitFor([&] { return receivedAudio() == total; })) << receivedAudio();
        c->send_end();
        c->close();
    }
}

// The same drops without the policy: audio written while the connection is down is gone, so the
// finals no longer tile the stream, and the policy's counters stay at zero.
TEST_F(ContinuityStreamTest, WithoutThePolicyTheSameDropsLoseAudio) {
    dropsEveryFewSeconds();
    const std::string audio = speechLikeAudio(60, 1);
    auto c = client(false);
    ASSERT_TRUE(c->start());
    stream(*c, audio, false);
    c->send_end();
    c->close();
    size_t finalised = 0;
    for (const std::string& text : finals(events)) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "bytes=%llu", &n), 1) << text;
        finalised += n;
    }
    EXPECT_LT(finalised, audio.size());
    EXPECT_LT(tile(audio, finals(events)).covered, audio.size());
    const ContinuityStats s = c->getContinuityStats();
    EXPECT_EQ(s.written + s.sent + s.replays + s.rebuilds, 0u);
}

// A service that goes quiet with the connection still open (nothing read, nothing answered,
// pings included): the client declares the connection failed on its own, while the service still
// holds it, and the stream goes on over new connections without losing audio.
TEST_P(ContinuityOnLoopTest, SilentPeerIsDetectedAndTheStreamContinues) {
    rasr_emulator::Faults f;
    f.dropAfterMin = 30;
    f.dropAfterMax = 60;
    f.dropKinds = "silent";
    emulator().setFaults(f);
    ContinuityOptions o;
    o.pingIntervalMs = 100;
    o.pingTimeoutMs = 200;
    const std::string audio = speechLikeAudio(20, 5);
    auto c = client(true, o);
    ASSERT_TRUE(c->start());
    // A second at a time until the service goes quiet, after 30 to 60 messages: pieces written
    // while the connection opens are held and go out joined, so seconds do not tell messages.
    size_t at = 0;
    while (at < 12 * 32000 && events.count(RAsrEvent::TYPE_CONNECTION_FAIL) == 0) {
        stream(*c, audio.substr(at, 32000), true);
        at += 32000;
    }
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    EXPECT_FALSE(emulator().connections().at(0).closed);  // the service never let go
    stream(*c, audio.substr(at), true);
    c->send_end();
    c->close();
    const Tiling t = tile(audio, finals(events));
    EXPECT_EQ(t.broken, "");
    EXPECT_EQ(t.covered, audio.size());
    EXPECT_GE(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 2u);
    // One event per lost connection, the fail; the one close is the stream's own at the end.
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_CLOSE), 1u);
}

// The application pauses and the service lets the idle connection go meanwhile: the client
// rebuilds on its own, and what no final covered reaches the new connection before the next
// write; the stream is whole in the end.
TEST_P(ContinuityOnLoopTest, ConnectionLostWhileTheApplicationIsSilentIsRebuiltUnasked) {
    restart([](rasr_emulator::Config& c) { c.idleTimeoutMs = 500; });
    ContinuityOptions o;
    o.pingIntervalMs = 0;  // a ping would keep the idle connection open
    // The pause falls inside the second sentence: that audio has no final yet, so there is
    // something to carry over.
    const std::string audio = rasr_test::speech(1500, 16000, 1) + rasr_test::silence(800) +
                              rasr_test::speech(3000, 16000, 2);
    const size_t pause = 3300 * 32;
    auto c = client(true, o);
    ASSERT_TRUE(c->start());
    stream(*c, audio.substr(0, pause), true);
    // No write, no end until the service has seen the lost connection, a new one, and the
    // replay on it.
    ASSERT_TRUE(waitFor([&] {
        const auto records = emulator().connections();
        if (records.size() < 2 || !records.front().closed) return false;
        size_t replayed = 0;
        for (size_t n : records.back().binarySizes) replayed += n;
        return records.back().upgradeStatus == 101 && replayed > 0;
    }));
    const ContinuityStats mid = c->getContinuityStats();
    EXPECT_GE(mid.rebuilds, 1u);
    EXPECT_GT(mid.replayed, 0u);
    stream(*c, audio.substr(pause), true);
    c->send_end();
    c->close();
    const Tiling t = tile(audio, finals(events));
    EXPECT_EQ(t.broken, "");
    EXPECT_EQ(t.covered, audio.size());
}

// A service that refuses for longer than the buffer holds: the buffer stays within its bound,
// says what it let go, and the stream resumes with the newest audio when the service is back.
TEST_F(ContinuityStreamTest, BufferBoundHoldsWhileRefusedAndTheStreamResumes) {
    rasr_emulator::Faults refuse;
    refuse.refuseUpgradeStatus = 503;
    emulator().setFaults(refuse);
    ContinuityOptions o;
    o.bufferMs = 8000;  // above the longest sentence, so that pacing on it cannot stall
    o.backoffInitialMs = 5;
    o.backoffMaxMs = 20;
    const uint64_t bound = 8 * 32000;
    auto c = client(true, o);
    ASSERT_TRUE(c->start());
    const std::string audio = speechLikeAudio(40, 3);
    const size_t outage = 3 * bound;  // written while refused
    for (size_t at = 0; at < outage; at += kPiece) {
        c->writeAudio(audio.data() + at, kPiece);
        EXPECT_LE(c->getContinuityStats().held, bound);
    }
    // The refusals went on meanwhile, spaced, not one per piece.
    ASSERT_TRUE(waitFor([&] {
        c->writeAudio(audio.data(), 0);
        return emulator().connections().size() >= 3;
    }));
    const ContinuityStats during = c->getContinuityStats();
    EXPECT_EQ(during.discarded, outage - bound);
    EXPECT_EQ(during.held, bound);
    emulator().setFaults({});
    // Back: the held audio goes out first, then the rest, paced within the bound.
    ASSERT_TRUE(waitFor([&] {
        c->writeAudio(audio.data(), 0);
        return c->getContinuityStats().sent >= bound;
    }));
    stream(*c, audio.substr(outage), true, bound - 32000);
    c->send_end();
    c->close();
    EXPECT_EQ(c->getContinuityStats().discarded, outage - bound);
    // The finals are exactly the newest audio of the outage and everything after it.
    const Tiling t = tile(audio.substr(outage - bound), finals(events));
    EXPECT_EQ(t.broken, "");
    EXPECT_EQ(t.covered, audio.size() - outage + bound);
}

// A service that refuses every handshake sees one attempt per back-off step, not one per piece:
// with a step far longer than the test, the application's first attempt is the only one.
// Without the policy every piece that meets the failed connection rebuilds it.
TEST_F(ContinuityStreamTest, RefusingServiceSeesHandshakesSpacedByTheBackoff) {
    rasr_emulator::Faults refuse;
    refuse.refuseUpgradeStatus = 503;
    emulator().setFaults(refuse);
    const std::string piece = rasr_test::speech(20);
    for (bool continuity : {true, false}) {
        SCOPED_TRACE(continuity ? "policy on" : "policy off");
        const size_t before = emulator().connections().size();
        ContinuityOptions o;
        o.backoffInitialMs = o.backoffMaxMs = 600000;
        auto c = client(continuity, o);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(waitFor([&] { return emulator().connections().size() > before; }));
        for (int i = 0; i < 50; ++i) {
            // Each piece meets a failed connection: wait for the failure of the last attempt,
            // and without the policy for the attempt that piece launched (on a busy machine it
            // reaches the service a while after the write).
            const size_t seen = emulator().connections().size();
            ASSERT_TRUE(waitFor([&] {
                c->writeAudio(piece);
                const auto records = emulator().connections();
                return records.back().closed && (continuity || records.size() > seen);
            }));
        }
        const size_t handshakes = emulator().connections().size() - before;
        if (continuity) {
            EXPECT_EQ(handshakes, 1u);
            EXPECT_EQ(c->getContinuityStats().rebuilds, 0u);
        } else {
            EXPECT_GE(handshakes, 10u);
        }
    }
}

// A service that accepts every recognition and resets the connection after five messages, before
// any result: each new connection replays the same first second and dies the same way. The
// stream backs off between those connections and gives up after maxFutileRebuilds of them, with
// a fail event naming the reason and the count; it rebuilds no more until the application starts
// it again, and then the held audio goes out whole.
TEST_F(ContinuityStreamTest, ReplayThatDiesTheSameWayEveryTimeGivesUpAndMayStartAgain) {
    rasr_emulator::Faults f;
    f.closeAfterAudioMessages = 5;
    f.closeAbruptly = true;
    emulator().setFaults(f);
    const std::string audio = rasr_test::speech(10000);  // speech throughout: no final on its own
    ContinuityOptions o;  // the default count, shorter waits between the attempts
    o.backoffInitialMs = 20;
    o.backoffMaxMs = 200;
    auto c = client(true, o);
    ASSERT_TRUE(c->start());
    for (size_t at = 0; at < audio.size(); at += kPiece) c->writeAudio(audio.data() + at, kPiece);
    const auto gaveUp = [](const rasr_test::Event& e) {
        return e.type == RAsrEvent::TYPE_CONNECTION_FAIL &&
               e.text.find("8 connections in a row") != std::string::npos;
    };
    ASSERT_TRUE(events.waitCount(gaveUp, 1, std::chrono::seconds(90)));
    ContinuityStats s = c->getContinuityStats();
    EXPECT_TRUE(s.gaveUp);
    EXPECT_EQ(s.futileRebuilds, 8u);
    EXPECT_EQ(s.held, audio.size());
    // A connection may be reset before the service's START reached the client (the first most
    // often, any of them on a loaded machine): it counts as one that never opened, which the
    // back-off spaces but which does not count toward giving up, and one more follows. Not an
    // unbounded run of them, though.
    const size_t connections = emulator().connections().size();
    EXPECT_GE(connections, 8u);
    EXPECT_LE(connections, 16u);
    EXPECT_EQ(s.rebuilds + 1, connections);
    // Further writes are held, and rebuild nothing.
    c->writeAudio(audio.data(), 0);
    EXPECT_EQ(c->getContinuityStats().rebuilds, s.rebuilds);
    // The application's choice: the service is well again, and it starts the stream again.
    emulator().setFaults({});
    ASSERT_TRUE(c->start());
    c->send_end();
    c->close();
    s = c->getContinuityStats();
    EXPECT_FALSE(s.gaveUp);
    EXPECT_EQ(s.futileRebuilds, 0u);
    const Tiling t = tile(audio, finals(events));
    EXPECT_EQ(t.broken, "");
    EXPECT_EQ(t.covered, audio.size());
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 1u);
}

// One thread repairs every stream of the process: a credentials provider that hangs holds up
// its own stream's rebuild only. Stream A loses its idle connection and its provider does not
// return; stream B loses its own meanwhile and is rebuilt, unasked, with its audio replayed.
TEST_F(ContinuityStreamTest, AHangingCredentialsProviderDelaysOnlyItsOwnStream) {
    restart([](rasr_emulator::Config& c) { c.idleTimeoutMs = 500; });
    ContinuityOptions o;
    o.pingIntervalMs = 0;  // a ping would keep the idle connections open
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    const std::string tokenA = token();
    auto a = client(true, o);
    a->setCredentialsProvider([gate, tokenA] {
        std::unique_lock<std::mutex> lock(gate->m);
        ++gate->calls;
        gate->cv.notify_all();
        // The first, from start, answers; the rebuild's waits (a bound against a hang).
        if (gate->calls > 1)
            gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        com::vessik::speech::Credentials c;
        c.token = tokenA;
        return c;
    });
    const std::string audio = rasr_test::speech(1000);  // no final until END
    ASSERT_TRUE(a->start());
    stream(*a, audio, true);
    {
        std::unique_lock<std::mutex> lock(gate->m);
        ASSERT_TRUE(
            gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->calls > 1; }));
    }
    auto b = client(true, o);
    ASSERT_TRUE(b->start());
    stream(*b, audio, true);
    const bool repaired = waitFor([&] { return b->getContinuityStats().replayed > 0; });
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(repaired);
    for (RAsrClient* c : {a.get(), b.get()}) {
        c->send_end();
        c->close();
    }
    EXPECT_GE(a->getContinuityStats().rebuilds, 1u);
    EXPECT_GE(b->getContinuityStats().rebuilds, 1u);
}

// Closing during an outage: with the service killed mid-stream, or nothing ever listening on its
// port, close returns as soon as an attempt has been refused, instead of spending its 20 s bound
// on each stream in turn, and what was left is in the stats.
TEST_F(ContinuityStreamTest, CloseDuringAnOutageReturnsAtOnceAndReportsWhatIsLeft) {
    const std::string piece = rasr_test::speech(20);
    for (bool everListening : {true, false}) {
        SCOPED_TRACE(everListening ? "service killed" : "nothing listening");
        const std::string deadHost = wssHost();
        std::vector<std::unique_ptr<RAsrClient>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(client(true));
            if (!everListening)
                clients.back()->init("", "", false, token(), project(), deadHost, _CONTINUE);
            ASSERT_TRUE(clients.back()->start());
            clients.back()->writeAudio(piece);
        }
        if (everListening) {
            ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started", 5));
        }
        // The old port now has nothing behind it.
        restart([](rasr_emulator::Config&) {});
        const auto closing = std::chrono::steady_clock::now();
        for (auto& c : clients) {
            c->writeAudio(piece);
            c->send_end();
            c->close();
            const ContinuityStats st = c->getContinuityStats();
            EXPECT_GT(st.held, 0u);
            EXPECT_GT(st.unsent, 0u);
        }
        // Five closes, each bounded by 20 s: together well before even one bound.
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
        events.clear();
    }
}

// The same through the C interface, with a count of its own: the stream gives up after that many
// futile connections and says so in its repair figures, which a short `size` cannot read.
TEST_F(ContinuityStreamTest, CStreamGivesUpAfterItsCountAndSaysSo) {
    rasr_emulator::Faults f;
    f.closeAfterAudioMessages = 5;
    f.closeAbruptly = true;
    emulator().setFaults(f);
    rasr_stream* s = nullptr;
    ASSERT_EQ(rasr_stream_new("c-give-up", &s), RASR_OK);
    ASSERT_EQ(rasr_stream_init_token(s, token().c_str(), project().c_str(), wssHost().c_str(),
                                     RASR_MODE_CONTINUE),
              RASR_OK);
    ASSERT_EQ(rasr_stream_set_config(s, "pcm16k16bit", "english_16k_general", nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
              RASR_OK);
    ASSERT_EQ(rasr_stream_set_ca_file(s, caFile().c_str()), RASR_OK);
    rasr_continuity_options o;
    rasr_continuity_options_init(&o);
    EXPECT_EQ(o.max_futile_rebuilds, 8u);
    o.backoff_initial_ms = 20;
    o.backoff_max_ms = 200;
    o.max_futile_rebuilds = 2;
    ASSERT_EQ(rasr_stream_set_continuity(s, &o), RASR_OK);
    rasr_continuity_repairs repairs;
    repairs.size = sizeof(size_t);
    EXPECT_EQ(rasr_stream_continuity_repairs(s, &repairs), RASR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rasr_stream_continuity_repairs(s, nullptr), RASR_ERR_INVALID_ARGUMENT);
    repairs.size = sizeof repairs;
    ASSERT_EQ(rasr_stream_start(s), RASR_OK);
    const std::string audio = rasr_test::speech(10000);
    for (size_t at = 0; at < audio.size(); at += kPiece) {
        ASSERT_EQ(rasr_stream_write(s, audio.data() + at, kPiece), RASR_OK);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
        ASSERT_EQ(rasr_stream_continuity_repairs(s, &repairs), RASR_OK);
        if (repairs.gave_up == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < giveUp);
    EXPECT_EQ(repairs.gave_up, 1u);
    EXPECT_EQ(repairs.futile_rebuilds, 2u);
    bool named = false;
    for (rasr_event* e = nullptr; rasr_stream_next_event(s, 0, &e) == RASR_OK; rasr_event_free(e)) {
        if (rasr_event_type(e) != RASR_EVENT_CONNECTION_FAIL) continue;
        const char* text = rasr_event_failure_text(e);
        named = named || (text != nullptr &&
                          std::string(text).find("2 connections in a row") != std::string::npos);
    }
    EXPECT_TRUE(named);
    rasr_stream_cancel(s);
    rasr_stream_free(s);
}

}  // namespace
