// The streaming protocol with the probe engine, driven by a plain WebSocket client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/WsTestClient.h"

using namespace rasr_test;

namespace {

// Runs recognitions against an emulator over real WebSocket connections and checks the replies in
// the order they arrive. A typical test opens a connection in one mode, sends a START text, reads
// the START reply, sends binary audio and then reads results, events and the closing END. Expected
// texts are computed by probeText from the very bytes sent, so a lost, added or reordered byte
// should show up as a mismatch. The helpers each consume one reply, which makes the sequence of
// helper calls in a test the expected reply sequence.
class StreamTest : public EmulatorFixture {
  protected:
    std::unique_ptr<WsTestClient> open(const std::string& mode = "continue-stream") {
        auto c = std::make_unique<WsTestClient>();
        const std::string url = wssHost() + "/v1/" + project() + "/rasr/" + mode;
        // A non-fatal check, because gtest's ASSERT macros need a function returning void. After a
        // failed connect the client is still returned, and the test runs on with it.
        EXPECT_TRUE(c->connect(url, {{"X-Auth-Token", token()}}, caFile())) << c->error();
        return c;
    }

    // Next reply; fails the test when none arrives.
    std::string reply(WsTestClient& c) {
        std::string m;
        EXPECT_TRUE(c.next(&m)) << "no reply";
        return m;
    }

    // Takes exactly one reply and expects a single segment in it. The ASSERTs leave only this
    // helper, not the calling test, and the size check must come before segs[0] is read.
    void expectResult(WsTestClient& c, bool isFinal, const std::string& text) {
        const std::string m = reply(c);
        ASSERT_EQ(member(m, "resp_type"), "RESULT") << m;
        auto segs = segments(m);
        ASSERT_EQ(segs.size(), 1u) << m;
        EXPECT_EQ(segs[0].isFinal, isFinal) << m;
        EXPECT_EQ(segs[0].text, text) << m;
    }

    // With event left empty only resp_type is compared, so an unexpected EVENT value would go
    // unnoticed in such calls.
    void expectKind(WsTestClient& c, const std::string& kind, const std::string& event = "") {
        const std::string m = reply(c);
        EXPECT_EQ(member(m, "resp_type"), kind) << m;
        if (!event.empty()) {
            EXPECT_EQ(member(m, "EVENT"), event) << m;
        }
    }
};

TEST_F(StreamTest, StartAudioEndReportsEveryByteInOrder) {
    auto c = open("short-stream");
    c->sendText(startCommand());
    const std::string start = reply(*c);
    EXPECT_EQ(member(start, "resp_type"), "START");
    const std::string trace = member(start, "trace_id");
    EXPECT_FALSE(trace.empty());

    // Silence inside the audio does not split a short-stream recognition.
    std::string all;
    // The 700 ms pause sits between two stretches of speech, and the last two messages carry one
    // byte each, so a single 16-bit sample arrives split over two messages. Neither may disturb
    // the joined audio.
    const std::vector<std::string> pieces = {silence(100),           speech(300, 16000, 1),
                                             silence(700),           speech(250, 16000, 2),
                                             std::string("\x01", 1), std::string("\x02", 1)};
    for (const auto& p : pieces) {
        c->sendBinary(p);
        all += p;
    }
    c->sendText(kEndCommand);
    const std::string result = reply(*c);
    ASSERT_EQ(member(result, "resp_type"), "RESULT") << result;
    auto segs = segments(result);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(segs[0].isFinal);
    EXPECT_EQ(segs[0].text, probeText(all));
    // The segment starts where speech does: after the 100 ms of leading silence in the first
    // piece.
    EXPECT_EQ(segs[0].start, 100);
    EXPECT_EQ(member(result, "trace_id"), trace);
    const std::string end = reply(*c);
    EXPECT_EQ(member(end, "resp_type"), "END");
    EXPECT_EQ(member(end, "reason"), "NORMAL");
    EXPECT_EQ(member(end, "trace_id"), trace);

    // The emulator's own record is compared with what was sent: two texts, START and END, and one
    // binary size per piece, so messages must not be merged or split on the way.
    const auto recs = emulator().connections();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].texts.size(), 2u);
    EXPECT_EQ(recs[0].texts[0], startCommand());
    EXPECT_EQ(recs[0].texts[1], kEndCommand);
    ASSERT_EQ(recs[0].binarySizes.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(recs[0].binarySizes[i], pieces[i].size());
    EXPECT_EQ(recs[0].requestLine, "GET /v1/p1/rasr/short-stream HTTP/1.1");
    EXPECT_EQ(recs[0].upgradeStatus, 101);

    c->close(1001, "going");
    // The close reaches the emulator asynchronously, so its code and reason are read only once the
    // connection is marked closed.
    ASSERT_TRUE(waitFor([&] { return emulator().connections()[0].closed; }));
    EXPECT_EQ(emulator().connections()[0].closeCode, 1001);
    EXPECT_EQ(emulator().connections()[0].closeReason, "going");
}

TEST_F(StreamTest, ContinueStreamSplitsSentencesAtVadTail) {
    auto c = open("continue-stream");
    c->sendText(startCommand("\"vad_tail\": 200"));
    expectKind(*c, "START");
    // Sentence 1 = leading silence + speech + 200 ms of silence (the run that closes it).
    const std::string s1 = silence(50) + speech(300, 16000, 3) + silence(200);
    // A silence run shorter than vad_tail does not split.
    const std::string s2 = speech(100, 16000, 4) + silence(150) + speech(100, 16000, 5);
    // One message carries the end of sentence 1 and the start of sentence 2.
    c->sendBinary(s1.substr(0, 1000));
    c->sendBinary(s1.substr(1000) + s2.substr(0, 777));
    c->sendBinary(s2.substr(777));
    // Read before END is sent, so this final result can only come from the 200 ms silence run. Its
    // text covers the leading and closing silence too.
    expectResult(*c, true, probeText(s1));
    c->sendText(kEndCommand);
    // The 150 ms pause is below the vad_tail of 200, so both stretches of speech stay in one
    // sentence, which END closes.
    expectResult(*c, true, probeText(s2));
    expectKind(*c, "END");
}

TEST_F(StreamTest, InterimResultsOnlyWhenAsked) {
    for (const std::string interim : {"yes", "no"}) {
        SCOPED_TRACE(interim);
        auto c = open("short-stream");
        c->sendText(startCommand("\"interim_results\": \"" + interim + "\""));
        expectKind(*c, "START");
        const std::string a = speech(100, 16000, 6), b = speech(100, 16000, 7);
        c->sendBinary(a);
        // Read before the next piece goes out, so that the interim text covers the first piece
        // alone; the next one covers both, as interim results are cumulative.
        if (interim == "yes") expectResult(*c, false, probeText(a));
        c->sendBinary(b);
        if (interim == "yes") expectResult(*c, false, probeText(a + b));
        c->sendText(kEndCommand);
        // In the "no" round an unwanted interim result would be read here and fail the isFinal
        // check.
        expectResult(*c, true, probeText(a + b));
        expectKind(*c, "END");
        EXPECT_TRUE(c->silentFor(std::chrono::milliseconds(100)));
    }
}

TEST_F(StreamTest, SentenceStreamEndsAfterFirstSentence) {
    auto c = open("sentence-stream");
    c->sendText(startCommand("\"vad_tail\": 100"));
    expectKind(*c, "START");
    const std::string s1 = speech(200, 16000, 8) + silence(100);
    // The 100 ms of silence reaches vad_tail inside this message. The speech behind it belongs to
    // no sentence and must not appear in the result.
    c->sendBinary(s1 + speech(100, 16000, 9));
    expectResult(*c, true, probeText(s1));
    expectKind(*c, "EVENT", "VOICE_END");
    const std::string end = reply(*c);
    EXPECT_EQ(member(end, "resp_type"), "END");
    EXPECT_EQ(member(end, "reason"), "VOICE_END");
    // Audio still in flight is dropped; a new START opens the next recognition.
    c->sendBinary(speech(100));
    c->sendText(startCommand());
    // The dropped audio must not be answered, or that answer would be read here in place of START.
    expectKind(*c, "START");
}

TEST_F(StreamTest, NoSpeechWithinVadHeadEndsWithExceededSilence) {
    auto c = open("continue-stream");
    c->sendText(startCommand("\"vad_head\": 300"));
    expectKind(*c, "START");
    c->sendBinary(silence(200));
    EXPECT_TRUE(c->silentFor(std::chrono::milliseconds(100)));
    // Silence adds up across messages: 200 ms stays under the vad_head of 300, and 100 ms more
    // reaches it exactly, which is enough to end the recognition.
    c->sendBinary(silence(100));
    expectKind(*c, "EVENT", "EXCEEDED_SILENCE");
    const std::string end = reply(*c);
    EXPECT_EQ(member(end, "resp_type"), "END");
    EXPECT_EQ(member(end, "reason"), "EXCEEDED_SILENCE");
}

TEST_F(StreamTest, AudioBeyondMaxSecondsIsCutAndEnds) {
    auto c = open("short-stream");
    c->sendText(startCommand("\"max_seconds\": 1"));
    expectKind(*c, "START");
    const std::string first = speech(700, 16000, 10);
    const std::string second = speech(700, 16000, 11);
    c->sendBinary(first);
    EXPECT_TRUE(c->silentFor(std::chrono::milliseconds(100)));
    // No END command follows. At 32 bytes per ms each piece is 22400 bytes, so the limit of 32000
    // is crossed 9600 bytes into this one and the service ends the recognition itself.
    c->sendBinary(second);
    expectKind(*c, "EVENT", "EXCEEDED_AUDIO");
    // Exactly one second of audio (32000 bytes) was recognised.
    expectResult(*c, true, probeText((first + second).substr(0, 32000)));
    const std::string end = reply(*c);
    EXPECT_EQ(member(end, "resp_type"), "END");
    EXPECT_EQ(member(end, "reason"), "EXCEEDED_AUDIO");
}

TEST_F(StreamTest, SeveralRecognitionsOnOneConnection) {
    auto c = open("short-stream");
    for (int round = 0; round < 3; ++round) {
        c->sendText(startCommand());
        const std::string start = reply(*c);
        ASSERT_EQ(member(start, "resp_type"), "START") << start;
        // Length and last argument differ per round (100, 150 and 200 ms; 20, 21 and 22), so audio
        // carried over from an earlier round would not match the expected text.
        const std::string audio = speech(100 + 50 * round, 16000, uint32_t(20 + round));
        c->sendBinary(audio);
        c->sendText(kEndCommand);
        expectResult(*c, true, probeText(audio));
        const std::string end = reply(*c);
        EXPECT_EQ(member(end, "resp_type"), "END");
        EXPECT_EQ(member(end, "trace_id"), member(start, "trace_id"));
    }
}

TEST_F(StreamTest, CancelEndsWithoutResults) {
    auto c = open("short-stream");
    c->sendText(startCommand());
    expectKind(*c, "START");
    c->sendBinary(speech(100));
    c->sendText("{\"command\": \"END\", \"cancel\": true}");
    // The very next reply must be END: the audio already sent yields no final result.
    const std::string end = reply(*c);
    EXPECT_EQ(member(end, "resp_type"), "END");
    EXPECT_EQ(member(end, "reason"), "CANCEL");
}

TEST_F(StreamTest, ProtocolErrors) {
    struct Case {
        std::string name;
        std::vector<std::string> before;  // texts that must be accepted first
        std::string message;              // the offending text; empty = a binary message
        std::string code;
    };
    const std::vector<Case> cases = {
        // Parsed without recursion: a stack-deep document is refused like any other non-object.
        {"nested 200,000 deep", {}, std::string(200000, '['), rasr_emulator::kBadMessageCode},
        {"not json", {}, "hello", rasr_emulator::kBadMessageCode},
        {"root array", {}, "[1,2]", rasr_emulator::kBadMessageCode},
        {"unknown command", {}, "{\"command\": \"PAUSE\"}", rasr_emulator::kBadMessageCode},
        {"audio before START", {}, "", rasr_emulator::kNoStartCode},
        {"unknown format", {}, startCommand("", "mp3"), rasr_emulator::kBadConfigCode},
        {"bad yes/no", {}, startCommand("\"add_punc\": \"maybe\""), rasr_emulator::kBadConfigCode},
        {"vad_head as text",
         {},
         startCommand("\"vad_head\": \"10\""),
         rasr_emulator::kBadConfigCode},
        {"vad_tail out of range",
         {},
         startCommand("\"vad_tail\": 99999"),
         rasr_emulator::kBadConfigCode},
        {"max_seconds 0", {}, startCommand("\"max_seconds\": 0"), rasr_emulator::kBadConfigCode},
        {"no property",
         {},
         "{\"command\":\"START\", \"config\": {\"audio_format\": \"pcm16k16bit\"}}",
         rasr_emulator::kBadConfigCode},
        {"START twice", {startCommand()}, startCommand(), rasr_emulator::kAlreadyOpenCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection per case keeps the state left by one error from affecting the next.
        auto c = open("continue-stream");
        for (const auto& b : k.before) {
            c->sendText(b);
            expectKind(*c, "START");
        }
        if (k.message.empty()) {
            c->sendBinary(speech(10));
        } else {
            c->sendText(k.message);
        }
        const std::string m = reply(*c);
        EXPECT_EQ(member(m, "resp_type"), "ERROR") << m;
        EXPECT_EQ(member(m, "error_code"), k.code) << m;
        EXPECT_FALSE(member(m, "error_msg").empty()) << m;
        EXPECT_FALSE(member(m, "trace_id").empty()) << m;
        // The connection stays usable.
        if (k.before.empty()) {
            // Cases with a START in before are left out, since their recognition is already open
            // and another START would be refused again.
            c->sendText(startCommand());
            expectKind(*c, "START");
        }
    }
}

TEST_F(StreamTest, EightBitFormatsCountSamplesAsBytes) {
    auto c = open("continue-stream");
    c->sendText(startCommand("\"vad_tail\": 100", "ulaw8k8bit"));
    expectKind(*c, "START");
    // 8 kHz, one byte per sample: 100 ms = 800 zero bytes.
    const std::string s1 = std::string(400, '\x55') + std::string(800, '\0');
    // The 800 zero bytes reach the vad_tail of 100 ms only at 8 bytes per ms; counted as 16-bit
    // samples they would last 50 ms and no sentence would close. The ten bytes after them fall
    // outside the result.
    c->sendBinary(s1 + std::string(10, '\x7f'));
    expectResult(*c, true, probeText(s1));
}

TEST_F(StreamTest, IdleConnectionIsClosed) {
    // Must precede open, so that the connection is made to the emulator running with the short
    // timeout.
    restart([](rasr_emulator::Config& cfg) { cfg.idleTimeoutMs = 300; });
    auto c = open();
    // Nothing is sent after connecting, so the connection is idle from the start. The 20 seconds
    // are only an upper bound for slow machines, far above the 300 ms configured.
    ASSERT_TRUE(c->waitClosed(std::chrono::seconds(20)));
    EXPECT_EQ(c->remoteCloseCode(), 1000);
    EXPECT_EQ(c->remoteCloseReason(), "idle timeout");
}

}  // namespace
