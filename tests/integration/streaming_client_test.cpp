// RAsrClient end to end against the emulator: whole recognitions, the repair of broken or
// finished connections, ending, and a real recording through the pocketsphinx engine.

#include <vessik/speech/RAsrClient.h>

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProcessCounts.h"
#include "support/RunLog.h"
#include "support/StreamWatch.h"
#include "support/WordErrorRate.h"

namespace {

using com::vessik::speech::CallBackFunction;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::STREAM_MODE;
using rasr_test::baselineThreadCount;
using rasr_test::threadCount;

using rasr_test::Event;
using rasr_test::logCount;
using Events = rasr_test::EventRecorder;

// Drives a recognition client through whole sessions against the emulator and checks them from
// three sides: the events its callback received, the messages the emulator recorded, and lines in
// the run log. The fixture hands out configured clients that report to one recorder. Most tests
// keep one order: start, wait for the open event, write until a piece really went out, send the
// end, wait for the session end, and only then read the records. Expected results are computed
// from the audio bytes themselves, so a lost, doubled or reordered piece gives a different text.
const std::string kConfigTemplate =
    "{                                          \"audio_format\": \"AUDIOFORMAT\",                 "
    "     \"property\": \"PROPERTY\",                             \"add_punc\": \"ADDPUNC\",     "
    "                         \"vad_head\": VADHEAD,                                  "
    "\"vad_tail\": VADTAIL,                                  \"max_seconds\": MAXSECONDS,      "
    "                      \"interim_results\": \"INTERIMRESULTS\"             }";
// Compared byte for byte with the text message the client sends, so the spacing is part of the
// expectation.
const std::string kEnd = "{\"command\": \"END\", \"cancel\": false}";

// Builds the exact START text a client should send. Each pair names a placeholder of the template
// and the value that takes its place; the runs of spaces stay, because the tests compare the whole
// string. A name that is not in the template makes find return npos, and replace then throws
// std::out_of_range.
std::string startCommand(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string config = kConfigTemplate;
    // The search is case-sensitive, so AUDIOFORMAT does not hit the key audio_format. VADHEAD,
    // VADTAIL and MAXSECONDS stand without quotes and become JSON numbers: the pair VADHEAD, 10000
    // ends as "vad_head": 10000.
    for (const auto& v : values) config.replace(config.find(v.first), v.first.size(), v.second);
    return "{\"command\":\"START\", \"config\": " + config + " }";
}

// Audio for the probe engine: no byte is zero, so every sample is speech.
std::string speech(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    // The remainder lies in 0..249, so the byte lies in 1..250. With seed 1 the bytes begin 2, 9,
    // 16, and at i = 36 the sum 253 wraps to 3 and gives 4. Another seed shifts the sequence,
    // which gives two pieces of equal length different checksums.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 7 + seed) % 250);
    return s;
}

// The final text the probe engine returns for these bytes: their number and their CRC-32. Tests
// use it to prove which audio one recognition received, and that it received nothing else.
std::string probeText(const std::string& bytes) {
    // Enough for the longest case: 12 characters, up to 20 digits, 7 characters and 8 hex digits
    // make 47, plus the terminator.
    char text[64];
    snprintf(text, sizeof text, "FINAL bytes=%zu crc32=%08x", bytes.size(),
             rasr_emulator::crc32(bytes.data(), bytes.size()));
    return text;
}

// Clients made here are locals of the test body, so they are gone before the recorder their
// callback writes to.
class Streaming : public EmulatorFixture {
  protected:
    // Gives back a client that only needs starting. The flag picks the credentials: true passes
    // the key pair and no token, and the test must then call startAKSK; false passes a token only
    // and goes with start. A test may call setConfig again before starting to replace the settings
    // made here.
    std::unique_ptr<RAsrClient> client(const std::string& key, bool signed_,
                                       STREAM_MODE mode = STREAM_MODE::_SHORT) {
        auto c = std::make_unique<RAsrClient>(key);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand
        // in a function that returns the client.
        EXPECT_TRUE(c->init(signed_ ? kAk : "", signed_ ? kSk : "", signed_, signed_ ? "" : token(),
                            project(), wssHost(), mode));
        // The order is format, property, punctuation, leading silence, trailing silence, maximum
        // seconds, interim results. DEFAULT leaves the choice to the client;
        // WholeRecognitionByToken shows what then goes out: no, 10000, 500, 30 and no.
        c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "DEFAULT");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        return c;
    }

    // Its calls take a client's key, so a test must pass the same name here that it gave to
    // client().
    rasr_test::StreamWatch watch;
    // Shared by everything a test does with its client. The waits count from the start of the
    // test, so a repeated event needs its number: 2 means the second "session open", not the next
    // one.
    Events events;
};

// The plain path from start to close with ten pieces of audio. It pins the complete order of
// events and the complete traffic, where the other tests look only at the part they are about.
TEST_F(Streaming, WholeRecognitionByToken) {
    auto c = client("whole", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open"));
    const std::string piece = speech(3200);
    // A piece written before the service has acknowledged START does not go out, so the first one
    // is repeated until it does. The ten binary messages expected below show that exactly one copy
    // gets through.
    ASSERT_TRUE(watch.writeUntilSent(*c, "whole", piece));
    for (int i = 0; i < 9; ++i) c->writeAudio(piece);
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    c->close();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE, "session close"));

    std::string all;
    for (int i = 0; i < 10; ++i) all += piece;
    const auto ev = events.all();
    // Comparing the whole sequence also catches an extra event, which single waits would let pass.
    // The acknowledgement and the final result both come as TYPE_SENTENCESTART; only the text
    // tells them apart.
    std::vector<std::pair<int, std::string>> seen;
    for (const Event& e : ev) seen.emplace_back(e.type, e.text);
    const std::vector<std::pair<int, std::string>> expected = {
        {RAsrEvent::TYPE_CONNECTION_OPEN, "session open"},
        {RAsrEvent::TYPE_SENTENCESTART, "session started"},
        {RAsrEvent::TYPE_SENTENCESTART, probeText(all)},
        {RAsrEvent::TYPE_SENTENCEEND, "session end"},
        {RAsrEvent::TYPE_CONNECTION_CLOSE, "session close"}};
    EXPECT_EQ(seen, expected);
    for (const Event& e : ev) EXPECT_EQ(e.code, 0) << e.text;

    // The close event is the client's view. The emulator notes the end of the connection at its
    // own moment, and the close code is read from that record below.
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    const std::string start = startCommand({{"AUDIOFORMAT", "pcm16k16bit"},
                                            {"PROPERTY", "english_16k_common"},
                                            {"ADDPUNC", "no"},
                                            {"VADHEAD", "10000"},
                                            {"VADTAIL", "500"},
                                            {"MAXSECONDS", "30"},
                                            {"INTERIMRESULTS", "no"}});
    // One START, then the audio (the emulator answers audio before START with an error, and
    // none arrived), then END.
    EXPECT_EQ(records[0].texts, (std::vector<std::string>{start, kEnd}));
    // Ten entries of 3200: pieces are neither joined nor split on their way.
    EXPECT_EQ(records[0].binarySizes, std::vector<size_t>(10, 3200));
    // 1001 is WebSocket's "going away" code.
    EXPECT_EQ(records[0].closeCode, 1001);
}

// The handshake signed with the key pair, checked on the headers that arrived. The recognition
// that follows shows that the connection is usable, not merely accepted.
TEST_F(Streaming, SignedHandshakeIsAcceptedAndCarriesOneHost) {
    auto c = client("signed", true);
    ASSERT_TRUE(c->startAKSK());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(1600);
    ASSERT_TRUE(watch.writeUntilSent(*c, "signed", piece));
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(piece)));

    const auto r = emulator().connections().at(0);
    EXPECT_EQ(r.upgradeStatus, 101);
    // HTTP header names are case-insensitive, so the comparison is too. Counting matters because a
    // header sent twice would not show in value(), which stops at the first match.
    auto count = [&](const char* name) {
        return std::count_if(r.headers.begin(), r.headers.end(),
                             [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
    };
    // The marker keeps a header that is missing apart from one that is present but empty.
    auto value = [&](const char* name) {
        for (const auto& h : r.headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
        return std::string("<absent>");
    };
    EXPECT_EQ(count("Host"), 1);
    // The port belongs to the value: the Host header is among those the signature covers, so what
    // is sent must equal what was signed.
    EXPECT_EQ(value("Host"), "127.0.0.1:" + std::to_string(emulator().port()));
    EXPECT_EQ(value("content-length"), "0");
    EXPECT_EQ(count("X-Sdk-Date"), 1);
    EXPECT_EQ(count("X-Auth-Token"), 0);
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // signature itself changes from run to run and is left out.
    EXPECT_EQ(value("Authorization").rfind("SDK-HMAC-SHA256 Access=test-ak, ", 0), 0u);
    // The secret key must not appear in the run log at all.
    EXPECT_EQ(logCount(kSk), 0u);
}

// Refused credentials do not make start fail: startAKSK reports that the attempt was launched, and
// the refusal comes later as an event. A write on the failed connection then launches a second
// attempt with the same secret, which is refused in the same way.
TEST_F(Streaming, WrongSecretIsRefusedAndTheNextWriteRebuilds) {
    auto c = std::make_unique<RAsrClient>("wrong-sk");
    ASSERT_TRUE(
        c->init(kAk, "not-the-secret", true, "", project(), wssHost(), STREAM_MODE::_SHORT));
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    c->setCaFile(caFile());
    c->setMessageHandler(events.callback());
    ASSERT_TRUE(c->startAKSK());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    c->writeAudio(speech(320));
    // The 2 asks for the second failure. Without it the wait would be satisfied at once by the
    // first one, and the records could be read too early.
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail", 2));
    // Both attempts end in 401, yet the log line below says "reconnect client success" once: that
    // line tells of the launch, not of the handshake.
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].upgradeStatus, 401);
    EXPECT_EQ(records[1].upgradeStatus, 401);
    // Each attempt is signed afresh.
    EXPECT_EQ(logCount("reconnect: Client wrong-sk rebuilt, and reconnect client success "), 1u);
}

struct DropCase {
    const char* name;
    // Passed on to the emulator as closeAbruptly, which picks the way the connection is ended.
    bool abrupt;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerDrops : public Streaming, public ::testing::WithParamInterface<DropCase> {};

// The server ends the connection in the middle of a recognition. The client does not reconnect by
// itself at that moment; the next write does it, and the application goes on with the same client
// object.
TEST_P(ServerDrops, NextWriteRebuildsAndRecognitionContinues) {
    const bool abrupt = GetParam().abrupt;
    // Restart before client() is called, because client() passes the emulator's address and a
    // token to init.
    restart([&](rasr_emulator::Config& cfg) {
        // The first message is the piece that writeUntilSent gets through and the second is the
        // plain write after it, so the connection ends right behind that write.
        cfg.faults.closeAfterAudioMessages = 2;
        cfg.faults.closeAbruptly = abrupt;
    });
    auto c = client("drops", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(3200);
    ASSERT_TRUE(watch.writeUntilSent(*c, "drops", piece));
    c->writeAudio(piece);
    // A connection that was open ends with the close event, whichever way it broke.
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE, "session close"));

    c->writeAudio(piece);  // dropped; rebuilds
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    // Another length and seed than the first pieces. The result can match only if the new
    // recognition got these 1600 bytes alone, with nothing carried over from the broken one.
    const std::string second = speech(1600, 3);
    ASSERT_TRUE(watch.writeUntilSent(*c, "drops", second));
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(second)));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    EXPECT_EQ(emulator().connections().size(), 2u);
    // Several writes may happen while the new connection comes up, but only one of them may report
    // the broken connection.
    EXPECT_EQ(logCount("reconnect: Client drops may went wrong"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerDrops,
                         ::testing::Values(DropCase{"clean", false}, DropCase{"abrupt", true}),
                         [](const ::testing::TestParamInfo<DropCase>& i) {
                             // Becomes the last part of the test name, where gtest accepts only
                             // letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// The client passes an unknown audio format on, and the service refuses it. The test shows that an
// error reply makes the connection unusable until the next write replaces it, and that the
// replacement uses the settings in force by then.
TEST_F(Streaming, ErrorReplyMakesTheNextWriteRebuild) {
    auto c = client("error-reply", false);
    c->setConfig("no-such-format", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(3200);
    // One write: its START is refused, and the piece itself may then meet the failed connection;
    // writing again until a piece went out would rebuild before the configuration is mended.
    c->writeAudio(piece);
    // An error reply reaches the application as TYPE_SENTENCESTART with code 0, like a result.
    // Only the text marks it: ERROR, the error code, then a space.
    const auto isError = [](const Event& e) {
        return e.type == RAsrEvent::TYPE_SENTENCESTART && e.code == 0 &&
               e.text.rfind(std::string("ERROR ") + rasr_emulator::kBadConfigCode + " ", 0) == 0;
    };
    ASSERT_TRUE(events.waitCount(isError));

    // Must come before the next write. That write rebuilds the connection, and the START sent on
    // it has to carry the mended format.
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    c->writeAudio(piece);  // dropped; rebuilds
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    ASSERT_TRUE(watch.writeUntilSent(*c, "error-reply", piece));
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(piece)));
    // One connection for the refused START and one for the rebuild. A third would mean that a
    // write had met a failed connection again.
    EXPECT_EQ(emulator().connections().size(), 2u);
}

// After a normal end the connection is kept, and a second recognition runs on it. Compare the
// tests above, where a broken or failed connection is replaced.
TEST_F(Streaming, EndedRecognitionIsReopenedOnTheSameConnection) {
    auto c = client("reopen", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string first = speech(3200, 1);
    ASSERT_TRUE(watch.writeUntilSent(*c, "reopen", first));
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    // The event alone does not say that the client has finished handling the end. The write below
    // has to meet the ended state, or it would not take the path under test.
    ASSERT_TRUE(watch.settled("reopen"));

    // The first write after the end is dropped and opens the next recognition.
    c->writeAudio(first);
    // Audio written before this second acknowledgement would be dropped, and the checksum of the
    // second recognition would not match.
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started", 2));
    const std::string second = speech(4800, 2);
    c->writeAudio(second);
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(first)));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(second)));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end", 2));

    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    // START, END, START, END. The two STARTs are equal because the settings did not change in
    // between.
    ASSERT_EQ(records[0].texts.size(), 4u);
    EXPECT_EQ(records[0].texts[0], records[0].texts[2]);
    EXPECT_EQ(records[0].texts[3], kEnd);
    // The write that reopened the recognition leaves no entry here: only the pieces meant for the
    // two recognitions arrived.
    EXPECT_EQ(records[0].binarySizes, (std::vector<size_t>{3200, 4800}));
    EXPECT_EQ(logCount("reconnect: Client reopen is still alive, no need to build a new session"),
              1u);
}

// Checks the time between a reopening START and its acknowledgement, when further writes must
// neither send another START nor go out as audio.
TEST_F(Streaming, ReopenSendsOneStartWhileItsAcknowledgementIsOnItsWay) {
    // The delay of one second holds the acknowledgement back long enough for all four writes of
    // the loop to come before it.
    restart([](rasr_emulator::Config& cfg) { cfg.faults.replyDelayMs = 1000; });
    auto c = client("reopen-late", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(3200);
    ASSERT_TRUE(watch.writeUntilSent(*c, "reopen-late", piece));
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    ASSERT_TRUE(watch.settled("reopen-late"));

    // All of these meet the ended recognition; only the first asks for a new one.
    for (int i = 0; i < 4; ++i) c->writeAudio(piece);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started", 2));
    c->writeAudio(piece);
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end", 2));

    // Error replies share their type with results, so they are looked for by the start of the
    // text.
    for (const Event& e : events.all()) EXPECT_NE(e.text.rfind("ERROR", 0), 0u) << e.text;
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    // One START opened the first recognition and one reopened it. Of the four writes in the loop
    // one sends it, and the other three account for the three log lines checked below.
    EXPECT_EQ(std::count_if(
                  records[0].texts.begin(), records[0].texts.end(),
                  [](const std::string& t) { return t.rfind("{\"command\":\"START\"", 0) == 0; }),
              2);
    EXPECT_EQ(
        logCount("reconnect: Client reopen-late waits for the server to open the new session"), 3u);
    // One piece for each recognition; none of the four early writes arrived as audio.
    EXPECT_EQ(records[0].binarySizes, (std::vector<size_t>{3200, 3200}));
}

// In sentence mode the service itself finds the end of speech. The first recognition reaches its
// session end without any send_end from the test.
TEST_F(Streaming, VoiceEndEndsTheRecognitionAndTheNextWriteReopens) {
    auto c = client("voice-end", false, STREAM_MODE::_SENTENCE);
    // Sets the trailing silence to 200 ms. With the default of 500 the 300 ms of silence written
    // below would be too short to end the sentence.
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "200", "DEFAULT",
                 "DEFAULT");
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string piece = speech(3200);
    ASSERT_TRUE(watch.writeUntilSent(*c, "voice-end", piece));
    // At 16 kHz and 2 bytes a sample, 1 ms takes 32 bytes, so 9600 bytes last 300 ms.
    c->writeAudio(std::string(9600, '\0'));  // 300 ms of silence ends the sentence
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    ASSERT_TRUE(watch.settled("voice-end"));
    EXPECT_EQ(logCount("Websocketclient voice-end detect voice end"), 1u);

    c->writeAudio(piece);  // dropped; reopens on the same connection
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started", 2));
    c->writeAudio(piece);
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end", 2));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(piece)));
    EXPECT_EQ(emulator().connections().size(), 1u);
}

// The opposite case to the voice end: no speech comes at all and the limit for leading silence is
// passed.
TEST_F(Streaming, RecognitionContinuesAfterExceededSilence) {
    auto c = client("silence", false);
    // Leading silence of 200 ms. Each piece of 3200 zero bytes lasts 100 ms, so the two pieces
    // written below reach the limit.
    c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "200", "DEFAULT", "DEFAULT",
                 "DEFAULT");
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const std::string silence(3200, '\0');
    ASSERT_TRUE(watch.writeUntilSent(*c, "silence", silence));
    c->writeAudio(silence);  // 200 ms without speech
    ASSERT_TRUE(
        watch.waitHandled("silence", rasr_test::StreamWatch::Reply::Event, "EXCEEDED_SILENCE"));
    EXPECT_EQ(logCount("Websocketclient silence silent time is too long"), 1u);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));

    // Whether the next write reopens the recognition or rebuilds the connection depends on
    // whether it meets the status the event left or the one the END after it left; either way the
    // stream goes on.
    const std::string piece = speech(3200);
    // Writing until a piece goes out covers both ways of recovery, since each of them drops the
    // writes that come before the new acknowledgement.
    ASSERT_TRUE(watch.writeUntilSent(*c, "silence", piece));
    c->send_end();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, probeText(piece)));
}

TEST_F(Streaming, CloseAfterSendEndReturnsOnceTheEndArrives) {
    // Holds the answer to END back, so that it is still on its way when close is called.
    restart([](rasr_emulator::Config& cfg) { cfg.faults.replyDelayMs = 300; });
    auto c = client("close-after-end", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "close-after-end", speech(3200)));
    c->send_end();
    const auto t0 = std::chrono::steady_clock::now();
    c->close();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The final results were in before close returned, well before its 20-second bound.
    EXPECT_TRUE(events.waitCount([](const Event& e) { return e.text == "session end"; }, 1,
                                 std::chrono::seconds(0)));
    // Far above the delay of 300 ms and still below the bound of 20 s, so the limit separates
    // waiting for the end from waiting the bound out.
    EXPECT_LT(waited, std::chrono::seconds(15));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
}

// close does not use the client up: a later write launches a new connection with the credentials
// and settings it already has.
TEST_F(Streaming, WriteAfterCloseRebuilds) {
    auto c = client("after-close", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    c->send_end();  // nothing was started: the service answers END all the same
    c->close();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE));
    c->writeAudio(speech(320));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open", 2));
    EXPECT_EQ(emulator().connections().size(), 2u);
}

// close waits for a recognition only: with none running it returns at once, also when the
// application's callback threw at every event.
TEST_F(Streaming, CloseWithNoRecognitionRunningReturnsAtOnce) {
    struct Case {
        const char* name;
        bool throwing;
        // False calls close straight after start, when the handshake may still be running.
        bool waitForOpen;
    };
    const Case cases[] = {{"opened", false, true},
                          {"opened-throwing", true, true},
                          {"just-started", false, false},
                          {"just-started-throwing", true, false}};
    for (const Case& k : cases) {
        // A recorder for each case keeps the waits from being satisfied by events of the case
        // before. It is declared ahead of the client, so it is destroyed after it.
        Events ev;
        auto c = client(k.name, false);
        const CallBackFunction record = ev.callback();
        if (k.throwing) {
            c->setMessageHandler([record](RAsrEvent* e) {
                // Recording comes before the throw; otherwise the wait for the open event could
                // not succeed in the throwing cases.
                record(e);
                throw std::runtime_error("application bug");
            });
        } else {
            c->setMessageHandler(record);
        }
        ASSERT_TRUE(c->start()) << k.name;
        if (k.waitForOpen) {
            ASSERT_TRUE(ev.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN)) << k.name;
        }
        const auto t0 = std::chrono::steady_clock::now();
        c->close();
        // Generous for a slow machine, and still half of the 20 s that close waits at most.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << k.name;
    }
    // The connections that opened were closed properly; nothing was sent on any of them.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& r : emulator().connections()) {
            if (!r.closed) return false;
        }
        return true;
    }));
    size_t properly = 0;
    for (const auto& r : emulator().connections()) {
        EXPECT_TRUE(r.texts.empty());
        properly += r.closeCode == 1001;
    }
    // Only the two cases that waited for the open event are sure to have had a connection to
    // close. The other two may have been closed before their handshake was done, so the number can
    // be higher but not lower.
    EXPECT_GE(properly, 2u);
}

// rasr stream's way of opening a recognition without losing audio: empty pieces until the
// service acknowledges START. They carry START, but never an empty audio message.
TEST_F(Streaming, EmptyPiecesOpenTheRecognitionAndSendNoMessage) {
    auto c = client("empty-pieces", false);
    ASSERT_TRUE(c->start());
    // Gives the zero-length writes a valid address to pass.
    static const char kNothing[1] = {0};
    // Each round writes one empty piece and gives the acknowledgement 100 ms. The number of rounds
    // depends on the speed of the machine, and the test must hold for any number.
    ASSERT_TRUE(waitFor([&] {
        c->writeAudio(static_cast<const void*>(kNothing), size_t{0});
        return events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started", 1,
                              std::chrono::milliseconds(100));
    }));
    c->writeAudio(static_cast<const void*>(kNothing), size_t{0});
    const std::string piece = speech(3200);
    c->writeAudio(piece);
    // The overload for strings has to skip empty audio as well.
    c->writeAudio(std::string());
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    EXPECT_EQ(events.count(RAsrEvent::TYPE_SENTENCESTART, probeText(piece)), 1u);
    c->close();
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    // START and END only: however many empty pieces were written, they asked for one recognition.
    ASSERT_EQ(records[0].texts.size(), 2u);
    EXPECT_NE(records[0].texts[0].find("\"START\""), std::string::npos);
    EXPECT_EQ(records[0].binarySizes, std::vector<size_t>{3200});
}

// setConfig takes its seven values together or not at all. The fourth is no number and, put
// unquoted into the START text, would add a key of its own to the JSON. The START on the wire
// therefore still shows what client() had set, pcm16k16bit and the defaults.
TEST_F(Streaming, RefusedSettingsLeaveTheEarlierOnesOnTheWire) {
    auto c = client("settings-kept", false);
    EXPECT_FALSE(c->setConfig("pcm8k16bit", "other", "yes", "10, \"x\": 1", "1", "1", "yes"));
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "settings-kept", speech(3200)));
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    c->close();
    EXPECT_EQ(emulator().connections().at(0).texts.at(0),
              startCommand({{"AUDIOFORMAT", "pcm16k16bit"},
                            {"PROPERTY", "english_16k_common"},
                            {"ADDPUNC", "no"},
                            {"VADHEAD", "10000"},
                            {"VADTAIL", "500"},
                            {"MAXSECONDS", "30"},
                            {"INTERIMRESULTS", "no"}}));
}

// A START without settings is refused by the service, and every write would then rebuild: the
// client does not connect at all until it has settings.
TEST_F(Streaming, WithoutSettingsNothingIsLaunched) {
    // Built by hand, because client() would already give it settings.
    RAsrClient c("no-settings");
    c.setCaFile(caFile());
    c.setMessageHandler(events.callback());
    ASSERT_TRUE(c.init("", "", false, token(), project(), wssHost(), STREAM_MODE::_SHORT));
    EXPECT_FALSE(c.start());
    ASSERT_TRUE(c.init(kAk, kSk, true, "", project(), wssHost(), STREAM_MODE::_SHORT));
    EXPECT_FALSE(c.startAKSK());
    // Settings refused as a whole count as none.
    EXPECT_FALSE(c.setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "x", "DEFAULT",
                             "DEFAULT", "DEFAULT"));
    EXPECT_FALSE(c.startAKSK());
    // Writes must not launch anything either. Three refused starts and these three writes leave
    // three log lines in all.
    for (int i = 0; i < 3; ++i) c.writeAudio(speech(320));
    EXPECT_EQ(logCount("Client no-settings has no recognition settings: call setConfig before "
                       "start"),
              3u);
    EXPECT_TRUE(emulator().connections().empty());
    EXPECT_TRUE(events.all().empty());

    // The same object becomes usable once it has valid settings; the earlier refusals leave
    // nothing behind that blocks it.
    ASSERT_TRUE(c.setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                            "DEFAULT", "DEFAULT"));
    EXPECT_TRUE(c.startAKSK());
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
}

TEST_F(Streaming, DestroyingTheClientFromItsCallbackIsSafe) {
    // Taken before the client exists, so the count at the end shows whether the client's threads
    // are gone.
    const int threadsBefore = baselineThreadCount();
    std::mutex m;
    std::condition_variable cv;
    bool destroyed = false;
    // A plain pointer, because the callback deletes the client; an owner in this function would
    // delete it a second time.
    RAsrClient* raw = new RAsrClient("self-destroy");
    ASSERT_TRUE(raw->init("", "", false, token(), project(), wssHost(), STREAM_MODE::_SHORT));
    raw->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                   "DEFAULT");
    raw->setCaFile(caFile());
    // The client may only be destroyed once this thread is done with it: start has returned.
    std::promise<void> started;
    // A shared future can be copied into the callback, which std::function requires; a std::future
    // can only be moved.
    std::shared_future<void> startReturned = started.get_future().share();
    raw->setMessageHandler([&, startReturned](RAsrEvent* e) {
        // The type is read first, because the callback owns the event and deletes it on the next
        // line.
        const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
        delete e;
        if (open) {
            startReturned.wait();
            delete raw;
            // Notifying under the lock keeps the waiting test from returning, and so destroying
            // the mutex and the condition variable, before notify_all is done.
            std::lock_guard<std::mutex> lock(m);
            destroyed = true;
            cv.notify_all();
        }
    });
    const bool launched = raw->start();
    // Comes before the check of the result. If the test left first, a callback waiting for start
    // to return would not be released in the normal way.
    started.set_value();
    ASSERT_TRUE(launched);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return destroyed; }));
    // The abandoned connection is closed by its own thread.
    EXPECT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
    // ... and that thread then ends by itself.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }));
}

// The server takes the connection and then says nothing, so neither an open nor a fail event can
// be counted on to release the destructor. It has to give the handshake up by itself.
TEST_F(Streaming, DestructorDuringAHandshakeThatNeverCompletesIsBounded) {
    restart([](rasr_emulator::Config& cfg) { cfg.faults.silentHandshake = true; });
    auto c = client("silent", false);
    ASSERT_TRUE(c->start());
    c->writeAudio(speech(320));  // still connecting: dropped, no rebuild
    EXPECT_EQ(logCount("reconnect: Client silent is connecting, not to reconnect"), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

// The clip and its reference transcript from Debian's pocketsphinx-testdata.
const char* const kClipDir = "/usr/share/pocketsphinx/test/data/librivox";
// Serves twice: as the file name of the recording and as the key that finds its line in the
// transcription file.
const char* const kClip = "sense_and_sensibility_01_austen_64kb-0880";

// Splits at white space and leaves out the sentence markers, which are not spoken: "<s> she was
// </s>" gives two words. Used for both sides, so they are compared on equal terms.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        if (t != "<s>" && t != "</s>") w.push_back(t);
    return w;
}

TEST_F(Streaming, RealRecordingThroughPocketsphinxGivesItsTranscript) {
    std::ifstream wav(std::string(kClipDir) + "/" + kClip + ".wav", std::ios::binary);
    if (!wav) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const std::string file((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 44u);
    const std::string pcm = file.substr(44);  // 16 kHz, 16-bit, mono PCM after the RIFF header

    std::string reference;
    std::ifstream tr(std::string(kClipDir) + "/transcription");
    // The transcript is what stands before the first parenthesis of the line that names the clip.
    // Without a parenthesis find returns npos and the whole line is kept.
    for (std::string line; std::getline(tr, line);)
        if (line.find(kClip) != std::string::npos) reference = line.substr(0, line.find('('));
    ASSERT_FALSE(reference.empty());

    restart([](rasr_emulator::Config& cfg) { cfg.engine = rasr_emulator::Engine::Pocketsphinx; });
    auto c = client("sphinx", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const size_t piece = 3200;  // 100 ms
    ASSERT_TRUE(watch.writeUntilSent(*c, "sphinx", pcm.substr(0, piece)));
    // Starts at the second piece, as the first has gone out already. substr shortens the last
    // piece: 7000 bytes would go out as 3200, 3200 and 600.
    for (size_t at = piece; at < pcm.size(); at += piece) c->writeAudio(pcm.substr(at, piece));
    c->send_end();
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    c->close();

    std::string transcript;
    // "FINAL " has 6 characters, which substr(6) takes off. A recording can give several final
    // results, so they are joined with spaces; interim texts are left out.
    for (const Event& e : events.all())
        if (e.text.rfind("FINAL ", 0) == 0) transcript += e.text.substr(6) + " ";
    const double wer = rasr_test::wordErrorRate(words(reference), words(transcript));
    // A real engine does not repeat the reference word for word. The bound accepts up to 0.4
    // errors per reference word and still fails when audio is lost on a large scale.
    EXPECT_LE(wer, 0.4) << "reference: " << reference << "\ntranscript: " << transcript;
}

// Labelled slow: close without END waits its whole bound.
class SlowClose : public Streaming {};

TEST_F(SlowClose, WithoutEndWaitsItsBoundThenCloses) {
    auto c = client("slow-close", false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(watch.writeUntilSent(*c, "slow-close", speech(3200)));
    // close waits only for a running recognition, so it must be acknowledged first; otherwise
    // close would return at once and the lower bound below would fail.
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    const auto t0 = std::chrono::steady_clock::now();
    c->close();
    // Half a second less than the 20 s bound, which leaves room for differences in timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19500));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
}

}  // namespace
