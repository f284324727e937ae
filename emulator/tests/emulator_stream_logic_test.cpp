// The streaming protocol of one connection without a connection: StreamLogic with the probe
// engine, the START settings, the reply texts byte for byte, and what the reply faults make of
// them.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "FaultInjection.h"
#include "Replies.h"
#include "Settings.h"
#include "StreamLogic.h"
#include "support/ProbeAudio.h"

using namespace rasr_emulator;
using Kind = Reply::Kind;
using rasr_test::member;
using rasr_test::silence;
using rasr_test::speech;
using rasr_test::startCommand;

namespace {

// Feeds messages straight into StreamLogic and checks the Reply objects it appends, without a
// socket. text() and audio() each deliver one message and return only the replies it caused, while
// mLogic keeps the recognition and its trace between calls. use() swaps in a new object, which
// discards that state. The later tests call the neighbouring steps on their own: parseSettings for
// the START settings, the builders of the reply texts, and faultyReply, which decides whether a
// reply goes out and with what text.
class StreamLogicTest : public ::testing::Test {
  protected:
    std::vector<Reply> text(const std::string& message) {
        std::vector<Reply> out;
        mLogic->onText(message, out);
        return out;
    }
    std::vector<Reply> audio(const std::string& bytes) {
        std::vector<Reply> out;
        mLogic->onBinary(bytes, out);
        return out;
    }
    void use(Mode mode) { mLogic = std::make_unique<StreamLogic>(mode, makeProbeEngine()); }
    // Reduces replies to their order of kinds. Tests compare this with ASSERT before they index
    // into the replies, so a missing reply ends the test instead of reading past the vector.
    static std::vector<Kind> kinds(const std::vector<Reply>& replies) {
        std::vector<Kind> k;
        for (const Reply& r : replies) k.push_back(r.kind);
        return k;
    }

    // GoogleTest builds a new fixture object for each test, so every test begins in Continue mode
    // with nothing open.
    std::unique_ptr<StreamLogic> mLogic =
        std::make_unique<StreamLogic>(Mode::Continue, makeProbeEngine());
};

TEST_F(StreamLogicTest, StartOpensARecognitionUnderANewTrace) {
    const auto replies = text(startCommand());
    ASSERT_EQ(kinds(replies), std::vector<Kind>{Kind::Start});
    const std::string& trace = replies[0].traceId;
    // The pattern is 8-4-4-4-12 lower-case hex digits; the group in the middle stands for the
    // three blocks of four.
    EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}")))
        << trace;
    EXPECT_EQ(replies[0].text, "{\"resp_type\":\"START\",\"trace_id\":\"" + trace + "\"}");
    EXPECT_TRUE(mLogic->recognitionOpen());
    // Commands refused while it is open keep its trace.
    const auto again = text(startCommand());
    ASSERT_EQ(kinds(again), std::vector<Kind>{Kind::Error});
    EXPECT_EQ(again[0].traceId, trace);
    EXPECT_EQ(member(again[0].text, "error_code"), kAlreadyOpenCode);
}

TEST_F(StreamLogicTest, MessagesThatAreNoCommandAreRefused) {
    struct Case {
        std::string name, message;
        const char* code;
    };
    // Messages that cannot be understood as a command get kBadMessageCode; a START whose config is
    // absent or out of range gets kBadConfigCode, as with vad_tail 5000 against a maximum of 3000.
    // The 200,000 open brackets could exhaust the stack of a parser that recurses per level, yet
    // they must produce the same ordinary error.
    const std::vector<Case> cases = {
        {"not json", "START", kBadMessageCode},
        {"nested 200,000 deep", std::string(200000, '['), kBadMessageCode},
        {"an array", "[\"START\"]", kBadMessageCode},
        {"no command", "{\"config\": {}}", kBadMessageCode},
        {"command not a string", "{\"command\": 1}", kBadMessageCode},
        {"unknown command", "{\"command\": \"PAUSE\"}", kBadMessageCode},
        {"cancel not a bool", "{\"command\": \"END\", \"cancel\": \"yes\"}", kBadMessageCode},
        {"START without config", "{\"command\": \"START\"}", kBadConfigCode},
        {"START with bad settings", startCommand("\"vad_tail\": 5000"), kBadConfigCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto replies = text(k.message);
        ASSERT_EQ(kinds(replies), std::vector<Kind>{Kind::Error});
        EXPECT_EQ(member(replies[0].text, "error_code"), k.code) << replies[0].text;
        // This holds for the refused END with a bad "cancel" too: its error does not count as an
        // answer to END.
        EXPECT_FALSE(replies[0].answersEnd);
    }
    // All cases share one StreamLogic, so this shows that none of them, including the two START
    // messages, left a recognition open.
    EXPECT_FALSE(mLogic->recognitionOpen());
}

TEST_F(StreamLogicTest, EndAnswersWithFinalResultsOrCancels) {
    const std::string trace = text(startCommand())[0].traceId;
    const std::string bytes = silence(20) + speech(100);
    // Audio alone brings no reply here; the result waits for END.
    EXPECT_TRUE(audio(bytes).empty());
    const auto end = text(rasr_test::kEndCommand);
    ASSERT_EQ(kinds(end), (std::vector<Kind>{Kind::Result, Kind::End}));
    EXPECT_TRUE(end[0].answersEnd && end[1].answersEnd);
    // The expected text is computed from all the bytes sent, leading silence included, so the
    // engine must have received exactly those.
    EXPECT_EQ(rasr_test::segments(end[0].text).at(0).text, rasr_test::probeText(bytes));
    EXPECT_EQ(end[1].text,
              "{\"resp_type\":\"END\",\"trace_id\":\"" + trace + "\",\"reason\":\"NORMAL\"}");
    // With nothing open, END is answered under the last trace.
    const auto idle = text(rasr_test::kEndCommand);
    ASSERT_EQ(kinds(idle), std::vector<Kind>{Kind::End});
    EXPECT_EQ(idle[0].traceId, trace);

    // Speech is sent before the cancel on purpose: the same audio with a plain END would bring a
    // Result, and here only the End may come.
    text(startCommand());
    audio(speech(100));
    const auto cancel = text("{\"command\": \"END\", \"cancel\": true}");
    ASSERT_EQ(kinds(cancel), std::vector<Kind>{Kind::End});
    EXPECT_EQ(member(cancel[0].text, "reason"), "CANCEL");
}

TEST_F(StreamLogicTest, ServerSideEndingsCloseTheRecognitionAndDropTheRest) {
    struct Case {
        std::string name;
        Mode mode;
        std::string settings, audio;
        std::vector<Kind> kinds;
        std::string event;
    };
    // The order of kinds is part of the check. At vad_tail the Result precedes the Event, but at
    // max_seconds the Event comes first. The silence cases have no Result; in the third, speech
    // starts at 120 ms, after the 100 ms limit, and is not recognized although it arrives in the
    // same message.
    const std::vector<Case> cases = {
        {"sentence ends at vad_tail",
         Mode::Sentence,
         "\"vad_tail\": 200",
         speech(100) + silence(300),
         {Kind::Result, Kind::Event, Kind::End},
         "VOICE_END"},
        {"silence reaches vad_head",
         Mode::Continue,
         "\"vad_head\": 100",
         silence(150),
         {Kind::Event, Kind::End},
         "EXCEEDED_SILENCE"},
        {"speech starts after vad_head",
         Mode::Continue,
         "\"vad_head\": 100",
         silence(120) + speech(50),
         {Kind::Event, Kind::End},
         "EXCEEDED_SILENCE"},
        {"audio passes max_seconds",
         Mode::Short,
         "\"max_seconds\": 1",
         speech(1200),
         {Kind::Event, Kind::Result, Kind::End},
         "EXCEEDED_AUDIO"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        use(k.mode);
        ASSERT_EQ(kinds(text(startCommand(k.settings))), std::vector<Kind>{Kind::Start});
        const auto replies = audio(k.audio);
        ASSERT_EQ(kinds(replies), k.kinds);
        for (const Reply& r : replies) {
            if (r.kind == Kind::Event) {
                EXPECT_EQ(member(r.text, "EVENT"), k.event);
            }
            if (r.kind == Kind::End) {
                // When the server ends the recognition, the End reason repeats the name of the
                // event.
                EXPECT_EQ(member(r.text, "reason"), k.event);
            }
            // These endings were caused by audio and not by an END command. The silentAfterEnd
            // fault relies on this flag to tell the two apart.
            EXPECT_FALSE(r.answersEnd);
        }
        EXPECT_FALSE(mLogic->recognitionOpen());
        EXPECT_TRUE(audio(speech(50)).empty()) << "audio after the ending is dropped";
    }
    // Only the first max_seconds of audio count.
    use(Mode::Short);
    text(startCommand("\"max_seconds\": 1"));
    const std::string all = speech(1200);
    const auto replies = audio(all);
    // One second at 16 kHz with 2 bytes per sample is 32000 bytes. The 1200 ms sent are 38400
    // bytes, so the last 6400 must not affect the text. Index 1 is the Result, between Event and
    // End.
    EXPECT_EQ(rasr_test::segments(replies.at(1).text).at(0).text,
              rasr_test::probeText(all.substr(0, 32000)));
}

// Sentences are cut at a sample, whichever message the sample arrived in: pieces of odd sizes split
// samples (and the sample at which the silence reaches vad_tail) across messages.
TEST_F(StreamLogicTest, SentencesDoNotDependOnHowTheAudioIsCutIntoMessages) {
    // The silence lasts exactly vad_tail (200 ms), so the first sentence ends with its last
    // sample: 330 ms at 32 bytes per millisecond, or 10560 bytes.
    const std::string first = silence(30) + speech(100) + silence(200);
    const std::string second = speech(60, 16000, 7) + silence(10);
    const std::string all = first + second;
    const std::vector<std::string> expected = {rasr_test::probeText(first),
                                               rasr_test::probeText(second)};
    // From one single message down to one byte per message. With 333 bytes the 32nd message covers
    // offsets 10323 to 10655 and so holds the last 237 bytes of the first sentence and the first
    // 96 of the second.
    for (const size_t piece : {all.size(), size_t(3200), size_t(333), size_t(7), size_t(1)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        use(Mode::Continue);
        text(startCommand("\"vad_tail\": 200"));
        std::vector<std::string> finals;
        std::vector<Reply> replies;
        for (size_t at = 0; at < all.size(); at += piece) {
            // substr shortens the last piece when all.size() is not a multiple of piece.
            const auto r = audio(all.substr(at, piece));
            replies.insert(replies.end(), r.begin(), r.end());
        }
        // The second sentence ends with only 10 ms of silence, far below vad_tail, so it takes END
        // to finish it. Its replies have to be added before the finals are collected.
        const auto end = text(rasr_test::kEndCommand);
        replies.insert(replies.end(), end.begin(), end.end());
        for (const Reply& r : replies) {
            if (r.kind != Kind::Result) continue;
            for (const auto& seg : rasr_test::segments(r.text)) {
                // Only final segments are compared. Comparing the whole list also fixes the number
                // and order of the sentences.
                if (seg.isFinal) finals.push_back(seg.text);
            }
        }
        EXPECT_EQ(finals, expected);
    }
}

TEST_F(StreamLogicTest, AudioBeforeTheFirstStartAndRefusedBacklog) {
    const auto early = audio(speech(20));
    // Before any START, audio is an error. Once there has been one, audio without an open
    // recognition is dropped silently, as the end of this test shows.
    ASSERT_EQ(kinds(early), std::vector<Kind>{Kind::Error});
    EXPECT_EQ(member(early[0].text, "error_code"), kNoStartCode);

    const std::string trace = text(startCommand())[0].traceId;
    std::vector<Reply> refused;
    // Both numbers must reappear in error_msg. The refusal is reported under the open trace and
    // also closes the recognition.
    mLogic->onBacklogFull(900000, 1048576, refused);
    ASSERT_EQ(kinds(refused), std::vector<Kind>{Kind::Error});
    EXPECT_EQ(refused[0].traceId, trace);
    EXPECT_EQ(member(refused[0].text, "error_code"), kBacklogCode);
    EXPECT_NE(member(refused[0].text, "error_msg").find("900000 bytes waiting, limit 1048576"),
              std::string::npos);
    EXPECT_FALSE(mLogic->recognitionOpen());
    EXPECT_TRUE(audio(speech(20)).empty()) << "after a START, audio without one is dropped";
}

// Settings from a "config" object; `json` is the object's members.
std::string settingsError(const std::string& json, Settings* out, Mode mode = Mode::Continue) {
    rapidjson::Document d;
    d.Parse(("{" + json + "}").c_str());
    // A typing error in a test's own JSON is reported here, so it is not mistaken for a refusal by
    // parseSettings.
    EXPECT_FALSE(d.HasParseError()) << json;
    return parseSettings(d, mode, out);
}

TEST(Settings, DefaultsAndEveryMember) {
    Settings s;
    // Only the required members plus a format are given, so the values checked below are the
    // defaults. The format takes one byte per sample at 8 kHz, hence 8000 bytes per second.
    ASSERT_EQ(settingsError(R"("audio_format": "ulaw8k8bit", "property": "a_b-9")", &s), "");
    EXPECT_EQ(s.format.name, "ulaw8k8bit");
    EXPECT_EQ(s.format.bytesPerSecond(), 8000);
    EXPECT_EQ(s.mode, Mode::Continue);
    EXPECT_FALSE(s.addPunc);
    EXPECT_FALSE(s.interim);
    EXPECT_EQ(s.vadHeadMs, 10000);
    EXPECT_EQ(s.vadTailMs, 500);
    EXPECT_EQ(s.maxSeconds, 30);
    // The same s is filled again, so these values have to replace the earlier ones. 0, 3000 and 60
    // lie on the edges of the allowed ranges and must be accepted.
    ASSERT_EQ(settingsError(R"("audio_format": "pcm16k16bit", "property": "p", "add_punc": "yes",
        "interim_results": "yes", "vad_head": 0, "vad_tail": 3000, "max_seconds": 60)",
                            &s, Mode::Sentence),
              "");
    EXPECT_TRUE(s.addPunc && s.interim);
    EXPECT_EQ(s.vadHeadMs, 0);
    EXPECT_EQ(s.vadTailMs, 3000);
    EXPECT_EQ(s.maxSeconds, 60);
    EXPECT_EQ(s.mode, Mode::Sentence);
}

TEST(Settings, RefusalsNameTheMember) {
    // The two required members in valid form. Cases that append to it can be refused only because
    // of the member they add.
    const std::string ok = R"("audio_format": "pcm16k16bit", "property": "p")";
    struct Case {
        std::string json, error;
    };
    // Numbers outside a range lie just past its edge: 60001, -1 and 0. Type and value are refused
    // with different texts: the string "true" must be yes or no, while the bare value true must be
    // a string. A property of 65 characters gets the same text as an empty one.
    const std::vector<Case> cases = {
        {R"("property": "p")", "\"audio_format\" is required"},
        {R"("audio_format": 16000, "property": "p")", "\"audio_format\" must be a string"},
        {R"("audio_format": "mp3", "property": "p")",
         "unknown audio_format \"mp3\" (pcm16k16bit, pcm8k16bit, ulaw16k8bit, ulaw8k8bit, "
         "alaw16k8bit, alaw8k8bit)"},
        {R"("audio_format": "pcm16k16bit")", "\"property\" is required"},
        {R"("audio_format": "pcm16k16bit", "property": "")", "\"property\" must be a short name"},
        {R"("audio_format": "pcm16k16bit", "property": ")" + std::string(65, 'p') + "\"",
         "\"property\" must be a short name"},
        {R"("audio_format": "pcm16k16bit", "property": "a b")",
         "\"property\" may hold only letters, digits, '_' and '-'"},
        {ok + R"(, "add_punc": "true")", "\"add_punc\" must be yes or no"},
        {ok + R"(, "interim_results": true)", "\"interim_results\" must be a string"},
        {ok + R"(, "vad_head": 60001)", "\"vad_head\" must be between 0 and 60000"},
        {ok + R"(, "vad_tail": -1)", "\"vad_tail\" must be between 0 and 3000"},
        {ok + R"(, "max_seconds": 0)", "\"max_seconds\" must be between 1 and 60"},
        {ok + R"(, "max_seconds": 1.5)", "\"max_seconds\" must be an integer"},
        {ok + R"(, "max_seconds": "10")", "\"max_seconds\" must be an integer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.json);
        Settings s;
        // 123 differs from the default of 500, so the check below would also notice a parser that
        // stores defaults before it refuses.
        s.vadTailMs = 123;
        EXPECT_EQ(settingsError(k.json, &s), k.error);
        EXPECT_EQ(s.vadTailMs, 123) << "a refused config changes nothing";
    }
    rapidjson::Document notObject;
    // Valid JSON of the wrong type. RapidJSON's member lookup requires an object, so the type has
    // to be checked before it.
    notObject.Parse("[]");
    Settings s;
    EXPECT_EQ(parseSettings(notObject, Mode::Short, &s), "\"config\" must be an object");
}

TEST(Replies, TextsByteForByte) {
    Segment seg;
    seg.startMs = 10;
    seg.endMs = 1250;
    seg.isFinal = true;
    // The quotes and the tab force escaping in the reply text, and the score of 1.0 has to be
    // written with its decimal point.
    seg.text = "a \"quoted\"\ttext";
    seg.score = 1.0;
    EXPECT_EQ(
        resultReply("T", seg),
        "{\"resp_type\":\"RESULT\",\"trace_id\":\"T\",\"segments\":[{\"start_time\":10,"
        "\"end_time\":1250,\"is_final\":true,\"result\":{\"text\":\"a \\\"quoted\\\"\\ttext\","
        "\"score\":1.0}}]}");
    EXPECT_EQ(errorReply("T", "RASR.0001", "bad"),
              "{\"resp_type\":\"ERROR\",\"trace_id\":\"T\",\"error_code\":\"RASR.0001\","
              "\"error_msg\":\"bad\"}");
    EXPECT_EQ(eventReply("T", "VOICE_END"),
              "{\"resp_type\":\"EVENT\",\"trace_id\":\"T\",\"EVENT\":\"VOICE_END\"}");
    EXPECT_EQ(endReply("T", "CANCEL"),
              "{\"resp_type\":\"END\",\"trace_id\":\"T\",\"reason\":\"CANCEL\"}");
    EXPECT_EQ(errorBody("IAM.0401", std::string("nul\0in", 6)),
              "{\"error_code\":\"IAM.0401\",\"error_msg\":\"nul\\u0000in\"}");
}

TEST(FaultInjection, BadRepliesReplaceOnlyTheStartReply) {
    const std::string t = "0123abcd-0000-1111-2222-333344445555";
    const Reply start{Kind::Start, startReply(t), t};
    // Pairs each shape name with the text that must replace the START reply. The empty name and an
    // unknown name both leave that reply as it is.
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"", startReply(t)},
        {"non-json", "this reply is not JSON"},
        {"root-array", "[\"START\",\"" + t + "\"]"},
        {"numeric-error-code", "{\"resp_type\":\"ERROR\",\"trace_id\":\"" + t +
                                   "\",\"error_code\":401,\"error_msg\":\"numeric error code\"}"},
        {"segment-without-result",
         "{\"resp_type\":\"RESULT\",\"trace_id\":\"" + t +
             "\",\"segments\":[{\"start_time\":0,\"end_time\":0,\"is_final\":true}]}"},
        {"unknown-resp-type", "{\"resp_type\":\"SURPRISE\",\"trace_id\":\"" + t + "\"}"},
        {"no-such-shape", startReply(t)},
    };
    const Reply end{Kind::End, endReply(t, "NORMAL"), t};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.first);
        // The expected value comes from the table itself: a name is a bad shape exactly when its
        // text differs from the normal START reply.
        EXPECT_EQ(isBadReplyShape(shape.first), shape.second != startReply(t));
        Faults f;
        f.badReplies = shape.first;
        std::string text;
        ASSERT_TRUE(faultyReply(f, start, &text));
        EXPECT_EQ(text, shape.second);
        // The same fault is applied to an End reply, which has to pass unchanged under every
        // shape.
        ASSERT_TRUE(faultyReply(f, end, &text));
        EXPECT_EQ(text, end.text);
    }
}

TEST(FaultInjection, SilentAfterEndSwallowsOnlyWhatEndBrought) {
    Faults f;
    f.silentAfterEnd = true;
    // The last member is answersEnd. It decides which reply is held back; both replies are of kind
    // End, so the kind alone could not.
    const Reply answer{Kind::End, endReply("T", "NORMAL"), "T", true};
    const Reply ending{Kind::End, endReply("T", "VOICE_END"), "T", false};
    std::string text;
    // False means that nothing is to be sent, so text is not examined after this call.
    EXPECT_FALSE(faultyReply(f, answer, &text));
    EXPECT_TRUE(faultyReply(f, ending, &text));
    EXPECT_EQ(text, ending.text);
    // With the fault switched off, the reply that was just held back goes out, so the flag alone
    // caused the silence.
    f.silentAfterEnd = false;
    EXPECT_TRUE(faultyReply(f, answer, &text));
}

}  // namespace
