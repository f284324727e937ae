// Server messages read without a connection: the status each leaves and the event it delivers.
// Where the transport puts that event and that status relative to each other is the transport's
// (websocket_messages_test.cpp).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrEvent.h>

#include "protocol/StreamReplies.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::internal::parseStreamReply;
using com::vessik::speech::internal::resultText;
using com::vessik::speech::internal::StreamReply;

// One row of the table: a payload and what parseStreamReply must make of it. The fields code and
// text count only where an event is expected, so rows with kNone fill them with 0 and an empty
// string that are not compared.
struct ReplyCase {
    const char* name;
    std::string payload;
    StreamReply::Kind kind;
    // The expected event (type kNone when none), and the status after the reply (kKeep when it
    // leaves the status alone).
    int code;
    std::string text;
    int type;
    int statusAfter;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing row by its
// name. Without it the parameter would be shown as a dump of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Both markers must stay outside the values of the RAsrEvent type constants. If kKeep equalled a
// real status, a reply that sets that status could not be told from one that leaves it alone.
constexpr int kNone = -100;
constexpr int kKeep = -200;

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// Event and status are compared separately because a reply may carry either without the other:
// voice_end sets a status and delivers no event, while not_json delivers an event and leaves the
// status as it was.
TEST_P(ReplyTable, EventAndStatus) {
    const ReplyCase& c = GetParam();
    const StreamReply reply = parseStreamReply(c.payload);
    EXPECT_EQ(reply.kind, c.kind);
    if (c.type == kNone) {
        // The streamed text is evaluated only when the expectation fails, that is when an event is
        // present, so an empty optional is not dereferenced here.
        EXPECT_FALSE(reply.event) << reply.event->text;
    } else {
        // A fatal check, since the lines below read through the optional.
        ASSERT_TRUE(reply.event);
        EXPECT_EQ(reply.event->code, c.code);
        EXPECT_EQ(reply.event->text, c.text);
        EXPECT_EQ(reply.event->type, c.type);
    }
    // An absent status is turned into kKeep, so one comparison covers both a changed and an
    // untouched status.
    EXPECT_EQ(reply.status.value_or(kKeep), c.statusAfter);
}

// The rows use these constants twice, first as the event's type and then as the status left
// behind, and the two can differ. The row "error" expects an event of type S but status F;
// "not_json" expects type F and kKeep.
const int S = RAsrEvent::TYPE_SENTENCESTART;
const int E = RAsrEvent::TYPE_SENTENCEEND;
const int F = RAsrEvent::TYPE_CONNECTION_FAIL;
using K = StreamReply::Kind;

// The lambda at the end names each test after its row, so row names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires. RESULT text is built per segment as a
// label, a space and the text: a non-final "a" followed by a final "b" gives "INTER aFINAL b". A
// RESULT without segments still sets the status but delivers no event. Members of the wrong type
// read as empty, so a numeric error_code leaves two spaces in "ERROR  no".
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyTable,
    ::testing::Values(
        ReplyCase{"start", R"({"resp_type":"START","trace_id":"t-1"})", K::Start, 0,
                  "session started", S, S},
        ReplyCase{
            "interim",
            R"({"resp_type":"RESULT","segments":[{"is_final":false,"result":{"text":"abc"}}]})",
            K::Result, 0, "INTER abc", S, S},
        ReplyCase{
            "final",
            R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":"abc"}}]})",
            K::Result, 0, "FINAL abc", S, S},
        ReplyCase{
            "two_segments_joined_without_separator",
            R"({"resp_type":"RESULT","segments":[{"is_final":false,"result":{"text":"a"}},{"is_final":true,"result":{"text":"b"}}]})",
            K::Result, 0, "INTER aFINAL b", S, S},
        ReplyCase{"empty_text_keeps_label",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":""}}]})",
                  K::Result, 0, "FINAL ", S, S},
        ReplyCase{"empty_segments", R"({"resp_type":"RESULT","segments":[]})", K::Result, 0, "",
                  kNone, S},
        ReplyCase{"segments_not_array", R"({"resp_type":"RESULT","segments":"x"})", K::Result, 0,
                  "", kNone, S},
        ReplyCase{"error",
                  R"({"resp_type":"ERROR","error_code":"APIG.0301","error_msg":"bad token"})",
                  K::Error, 0, "ERROR APIG.0301 bad token", S, F},
        ReplyCase{"end", R"({"resp_type":"END","trace_id":"t-2"})", K::End, 0, "session end", E, E},
        ReplyCase{"voice_end", R"({"resp_type":"EVENT","EVENT":"VOICE_END"})", K::Event, 0, "",
                  kNone, E},
        ReplyCase{"exceeded_audio", R"({"resp_type":"EVENT","EVENT":"EXCEEDED_AUDIO"})", K::Event,
                  0, "", kNone, E},
        ReplyCase{"exceeded_silence", R"({"resp_type":"EVENT","EVENT":"EXCEEDED_SILENCE"})",
                  K::Event, 0, "", kNone, F},
        ReplyCase{"other_event", R"({"resp_type":"EVENT","EVENT":"SOMETHING"})", K::Event, 0, "",
                  kNone, kKeep},
        ReplyCase{"event_name_is_case_sensitive", R"({"resp_type":"EVENT","EVENT":"voice_end"})",
                  K::Event, 0, "", kNone, kKeep},
        ReplyCase{"kind_is_case_sensitive", R"({"resp_type":"start"})", K::Unknown, 0, "", kNone,
                  kKeep},
        ReplyCase{"not_json", "hello", K::NotJson, 1, "hello", F, kKeep},
        ReplyCase{"empty_payload", "", K::NotJson, 1, "", F, kKeep},
        ReplyCase{"trailing_bytes_after_json", R"({"resp_type":"START"} x)", K::NotJson, 1,
                  R"({"resp_type":"START"} x)", F, kKeep},
        ReplyCase{"payload_with_nul_is_kept_whole", std::string("{\0}", 3), K::NotJson, 1,
                  std::string("{\0}", 3), F, kKeep},
        // Replies of an unexpected shape.
        ReplyCase{"root_array", "[1,2,3]", K::Unknown, 0, "", kNone, kKeep},
        ReplyCase{"root_string", R"("START")", K::Unknown, 0, "", kNone, kKeep},
        ReplyCase{"numeric_resp_type", R"({"resp_type":7})", K::Unknown, 0, "", kNone, kKeep},
        ReplyCase{"missing_resp_type", R"({"segments":[]})", K::Unknown, 0, "", kNone, kKeep},
        ReplyCase{"numeric_error_code",
                  R"({"resp_type":"ERROR","error_code":401,"error_msg":"no"})", K::Error, 0,
                  "ERROR  no", S, F},
        ReplyCase{"error_without_members", R"({"resp_type":"ERROR"})", K::Error, 0, "ERROR  ", S,
                  F},
        ReplyCase{"numeric_trace_id", R"({"resp_type":"START","trace_id":5})", K::Start, 0,
                  "session started", S, S},
        ReplyCase{"event_without_name", R"({"resp_type":"EVENT"})", K::Event, 0, "", kNone, kKeep},
        ReplyCase{"numeric_event_name", R"({"resp_type":"EVENT","EVENT":1})", K::Event, 0, "",
                  kNone, kKeep},
        ReplyCase{
            "segments_not_objects_are_skipped",
            R"({"resp_type":"RESULT","segments":[1,"x",null,[],{"is_final":true,"result":{"text":"ok"}}]})",
            K::Result, 0, "FINAL ok", S, S},
        ReplyCase{"segment_without_result",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true}]})", K::Result, 0,
                  "FINAL ", S, S},
        ReplyCase{"result_not_object",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":"t"}]})",
                  K::Result, 0, "FINAL ", S, S},
        ReplyCase{"numeric_text",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":3}}]})",
                  K::Result, 0, "FINAL ", S, S},
        ReplyCase{
            "is_final_not_boolean",
            R"({"resp_type":"RESULT","segments":[{"is_final":"true","result":{"text":"a"}}]})",
            K::Result, 0, "INTER a", S, S}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A million nested arrays are well-formed JSON, so the kind is Unknown, as for any root that is
// not an object, and not NotJson. A parser that calls itself once per level would run out of stack
// before it could return.
TEST(StreamReplies, DeeplyNestedReplyDoesNotExhaustTheStack) {
    const size_t depth = 1000000;
    const StreamReply reply = parseStreamReply(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_EQ(reply.kind, StreamReply::Unknown);
    EXPECT_FALSE(reply.event);
    EXPECT_FALSE(reply.status);
}

// The members the transport's log lines name, and the text its "parse message" line shows.
TEST(StreamReplies, WhatTheLogLinesName) {
    // The field shown is what resultText returns, which is not the same as the event's text: START
    // delivers "session started" as its event, yet its shown text is empty.
    struct Case {
        std::string payload;
        std::string respType, traceId, eventName, shown;
    };
    // Only RESULT and ERROR rows expect a shown text. The numeric trace_id in the EVENT row reads
    // as an empty string, and the unknown kind "WHAT" still keeps its name in respType, so it can
    // be logged.
    const Case cases[] = {
        {R"({"resp_type":"START","trace_id":"t-1"})", "START", "t-1", "", ""},
        {R"({"resp_type":"END","trace_id":"t-2"})", "END", "t-2", "", ""},
        {R"({"resp_type":"EVENT","EVENT":"VOICE_END","trace_id":7})", "EVENT", "", "VOICE_END", ""},
        {R"({"resp_type":"WHAT"})", "WHAT", "", "", ""},
        {R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":"x"}}]})", "RESULT",
         "", "", "FINAL x"},
        {R"({"resp_type":"RESULT","segments":[]})", "RESULT", "", "", ""},
        {R"({"resp_type":"ERROR","error_code":"c","error_msg":"m"})", "ERROR", "", "", "ERROR c m"},
        {"not json", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const StreamReply reply = parseStreamReply(c.payload);
        // The payload is streamed with each check because the rows have no names of their own.
        EXPECT_EQ(reply.respType, c.respType) << c.payload;
        EXPECT_EQ(reply.traceId, c.traceId) << c.payload;
        EXPECT_EQ(reply.eventName, c.eventName) << c.payload;
        EXPECT_EQ(resultText(reply), c.shown) << c.payload;
    }
}

// What a RESULT or ERROR carries besides its text: members of the wrong type or missing read as
// absent, never as a guess.
TEST(StreamReplies, SegmentsAndErrorMembers) {
    // The adjacent raw literals form one payload with four array elements: one complete segment, a
    // bare number, and two objects whose members are missing or of the wrong type.
    const StreamReply result = parseStreamReply(
        R"({"resp_type":"RESULT","segments":[)"
        R"({"is_final":true,"start_time":120,"end_time":2040,"result":{"text":"a b","score":0.75}},)"
        R"(7,)"
        R"({"is_final":"yes","start_time":1.5,"end_time":"9","result":{"text":3,"score":"x"}},)"
        R"({"start_time":-1,"result":[]}]})");
    // The number 7 is skipped without leaving an empty place, so four elements give three
    // segments. The check is fatal because the indexes below depend on it.
    ASSERT_EQ(result.segments.size(), 3u);
    const auto& full = result.segments[0];
    EXPECT_TRUE(full.isFinal);
    EXPECT_EQ(full.text, "a b");
    EXPECT_EQ(full.startMs, 120);
    EXPECT_EQ(full.endMs, 2040);
    EXPECT_EQ(full.score, 0.75);
    // Segments 1 and 2 reach the same defaults by different ways: the first has members of the
    // wrong type, while in the second is_final and end_time are missing and result is an array. A
    // bad member does not drop its segment.
    for (size_t i = 1; i < 3; ++i) {
        const auto& odd = result.segments[i];
        EXPECT_FALSE(odd.isFinal) << i;
        EXPECT_EQ(odd.text, "") << i;
        EXPECT_FALSE(odd.endMs) << i;
        EXPECT_FALSE(odd.score) << i;
    }
    // 1.5 is a JSON number but not an integer, so it reads as absent instead of being rounded.
    EXPECT_FALSE(result.segments[1].startMs);
    // A negative start is kept as it came, so absence has to be tested on the optional and not by
    // the sign of the value.
    EXPECT_EQ(result.segments[2].startMs, -1);
    // The two odd segments have no text, yet each still adds its label and the space after it.
    EXPECT_EQ(resultText(result), "FINAL a bINTER INTER ");
    EXPECT_FALSE(result.errorCode);

    // A numeric error_msg is absent in errorMessage and empty in the shown text, where the space
    // that follows the code remains.
    const StreamReply error =
        parseStreamReply(R"({"resp_type":"ERROR","error_code":"RASR.0003","error_msg":7})");
    EXPECT_EQ(error.errorCode, "RASR.0003");
    EXPECT_FALSE(error.errorMessage);
    EXPECT_EQ(resultText(error), "ERROR RASR.0003 ");
    EXPECT_TRUE(error.segments.empty());
}

}  // namespace
