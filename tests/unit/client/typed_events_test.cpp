// The typed details of the events a transport delivers for server replies, fed straight into
// on_message: what each accessor reads for well-formed replies and for replies of the wrong
// shape (missing or mistyped members read as absent, never as a crash or a guess).

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/WebSocketClient.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServerMessage.h"

namespace {

using com::vessik::speech::connection_hdl;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrReplyKind;
using com::vessik::speech::RAsrSegment;
using com::vessik::speech::WebSocketClient;

// The one event `payload` delivers on a transport that was never launched; null when none.
std::unique_ptr<RAsrEvent> eventFor(const std::string& payload) {
    WebSocketClient ws("typed");
    std::vector<std::unique_ptr<RAsrEvent>> got;
    ws.setMessageHandler([&](RAsrEvent* e) { got.emplace_back(e); });
    ws.on_message(connection_hdl(), rasr_test::serverMessage(payload));
    EXPECT_LE(got.size(), 1u) << payload;
    return got.empty() ? nullptr : std::move(got.front());
}

std::string describe(const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : "absent";
}

TEST(TypedEvents, RepliesCarryTheirKindTraceIdAndErrorMembers) {
    struct Case {
        const char* payload;
        RAsrReplyKind kind;
        std::string traceId;
        std::optional<std::string> errorCode, errorMessage;
    };
    const Case cases[] = {
        {R"({"resp_type":"START","trace_id":"t-1"})", RAsrReplyKind::Start, "t-1", {}, {}},
        {R"({"resp_type":"END","trace_id":"t-2","reason":"NORMAL"})",
         RAsrReplyKind::End,
         "t-2",
         {},
         {}},
        {R"({"resp_type":"ERROR","trace_id":"t-3","error_code":"RASR.0007","error_msg":"busy"})",
         RAsrReplyKind::Error, "t-3", "RASR.0007", "busy"},
        // Wrong shapes: a numeric code, a missing message, a trace id that is not a string.
        {R"({"resp_type":"ERROR","error_code":401,"error_msg":"numeric"})",
         RAsrReplyKind::Error,
         "",
         {},
         "numeric"},
        {R"({"resp_type":"ERROR","error_code":"C"})", RAsrReplyKind::Error, "", "C", {}},
        {R"({"resp_type":"START","trace_id":7})", RAsrReplyKind::Start, "", {}, {}},
        {"not json at all", RAsrReplyKind::NotJson, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::unique_ptr<RAsrEvent> e = eventFor(c.payload);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getReplyKind(), c.kind);
        EXPECT_EQ(e->isError(), c.kind == RAsrReplyKind::Error);
        EXPECT_EQ(e->getTraceId(), c.traceId);
        EXPECT_EQ(describe(e->getErrorCode()), describe(c.errorCode));
        EXPECT_EQ(describe(e->getErrorMessage()), describe(c.errorMessage));
        EXPECT_TRUE(e->getSegments().empty());
        EXPECT_FALSE(e->getFailure());
    }
}

std::string describe(const RAsrSegment& s) {
    auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    return std::string(s.isFinal ? "F" : "I") + "|" + s.text + "|" + num(s.startMs) + "|" +
           num(s.endMs) + "|" + num(s.score);
}

TEST(TypedEvents, ResultSegmentsReadAsTheyCame) {
    struct Case {
        const char* payload;
        std::vector<std::string> segments;  // describe() of each
    };
    const Case cases[] = {
        {R"({"resp_type":"RESULT","trace_id":"t","segments":[
            {"start_time":0,"end_time":640,"is_final":false,"result":{"text":"hel","score":0.5}},
            {"start_time":640,"end_time":1200,"is_final":true,"result":{"text":"hello","score":1}}
         ]})",
         {"I|hel|0|640|0.500000", "F|hello|640|1200|1.000000"}},
        // Times with a fraction or as text, a score as text, "is_final" as a number, no result:
        // each member alone reads as absent (or false, or empty).
        {R"({"resp_type":"RESULT","segments":[
            {"start_time":1.5,"end_time":"9","is_final":1,"result":{"text":"a","score":"high"}},
            {"is_final":true},
            7,
            {"is_final":true,"result":"flat"}
         ]})",
         {"I|a|-|-|-", "F||-|-|-", "F||-|-|-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::unique_ptr<RAsrEvent> e = eventFor(c.payload);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getReplyKind(), RAsrReplyKind::Result);
        EXPECT_FALSE(e->isError());
        std::vector<std::string> got;
        for (const RAsrSegment& s : e->getSegments()) got.push_back(describe(s));
        EXPECT_EQ(got, c.segments);
    }
}

// A result whose segments carry no text still delivers no event, as before; the connection's own
// events carry no reply details.
TEST(TypedEvents, NoEventForAnEmptyResultAndNoDetailsOnPlainEvents) {
    EXPECT_FALSE(eventFor(R"({"resp_type":"RESULT","segments":[]})"));
    EXPECT_FALSE(eventFor(R"({"resp_type":"SURPRISE","trace_id":"t"})"));

    WebSocketClient ws("plain");
    std::vector<std::unique_ptr<RAsrEvent>> got;
    ws.setMessageHandler([&](RAsrEvent* e) { got.emplace_back(e); });
    ws.on_open(connection_hdl());
    ws.on_close(connection_hdl());
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) {
        EXPECT_EQ(e->getReplyKind(), RAsrReplyKind::None);
        EXPECT_TRUE(e->getTraceId().empty());
        EXPECT_FALSE(e->getErrorCode());
        EXPECT_FALSE(e->getFailure());
    }
    const RAsrEvent made(0, "x", RAsrEvent::TYPE_SENTENCESTART);
    EXPECT_EQ(made.getReplyKind(), RAsrReplyKind::None);
    EXPECT_TRUE(made.getSegments().empty());
}

}  // namespace
