// Server messages driven straight into the transport's on_message: when the status changes
// relative to the event's delivery, and what happens around the callback. What each message
// means is read on its bytes alone in stream_replies_test.cpp.

#include <vessik/speech/WebSocketClient.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServerMessage.h"

namespace {

using com::vessik::speech::connection_hdl;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;
using rasr_test::serverMessage;

struct Seen {
    int code;
    std::string text;
    int type;
    int statusDuringCallback;
};

// A transport that was never launched (status -1) with a callback that records every event and
// frees it, as an application must.
class Replies : public ::testing::Test {
  protected:
    void SetUp() override {
        ws.setMessageHandler([this](RAsrEvent* e) {
            seen.push_back({e->getCode(), e->getMessage(), e->getType(), ws.get_status()});
            delete e;
        });
    }
    void feed(const std::string& payload) {
        ws.on_message(connection_hdl(), serverMessage(payload));
    }

    WebSocketClient ws{"replies"};
    std::vector<Seen> seen;
};

const int kInit = RAsrEvent::TYPE_CONNECTION_INIT;
const int S = RAsrEvent::TYPE_SENTENCESTART;
const int E = RAsrEvent::TYPE_SENTENCEEND;
const int F = RAsrEvent::TYPE_CONNECTION_FAIL;

// One message of each kind that delivers an event: the event arrives, and the callback sees the
// status as it is at that moment: already set for START, RESULT and ERROR, not yet for END, and
// untouched by a message that is not JSON.
TEST_F(Replies, StatusSeenByTheCallbackOfEachKind) {
    struct Case {
        const char* payload;
        int code;
        std::string text;
        int type;
        int statusDuring;
        int statusAfter;
    };
    const Case cases[] = {
        {R"({"resp_type":"START","trace_id":"t-1"})", 0, "session started", S, S, S},
        {R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":"abc"}}]})", 0,
         "FINAL abc", S, S, S},
        {R"({"resp_type":"ERROR","error_code":"APIG.0301","error_msg":"bad token"})", 0,
         "ERROR APIG.0301 bad token", S, F, F},
        {R"({"resp_type":"END","trace_id":"t-2"})", 0, "session end", E, kInit, E},
        {"hello", 1, "hello", F, kInit, kInit},
    };
    for (const Case& c : cases) {
        WebSocketClient fresh("kinds");
        std::vector<Seen> got;
        fresh.setMessageHandler([&](RAsrEvent* e) {
            got.push_back({e->getCode(), e->getMessage(), e->getType(), fresh.get_status()});
            delete e;
        });
        fresh.on_message(connection_hdl(), serverMessage(c.payload));
        ASSERT_EQ(got.size(), 1u) << c.payload;
        EXPECT_EQ(got[0].text, c.text) << c.payload;
        EXPECT_EQ(got[0].type, c.type) << c.payload;
        EXPECT_EQ(got[0].code, c.code) << c.payload;
        EXPECT_EQ(got[0].statusDuringCallback, c.statusDuring) << c.payload;
        EXPECT_EQ(fresh.get_status(), c.statusAfter) << c.payload;
    }
}

TEST_F(Replies, StatusFollowsTheLatestReplyWhateverCameBefore) {
    feed(R"({"resp_type":"ERROR","error_code":"x","error_msg":"y"})");
    EXPECT_EQ(ws.get_status(), F);
    feed(R"({"resp_type":"RESULT","segments":[]})");
    EXPECT_EQ(ws.get_status(), S);
    feed(R"({"resp_type":"END"})");
    EXPECT_EQ(ws.get_status(), E);
    feed(R"({"resp_type":"START"})");
    EXPECT_EQ(ws.get_status(), S);
    feed("not json");
    EXPECT_EQ(ws.get_status(), S);
    EXPECT_TRUE(ws.isOk());
    feed(R"({"resp_type":"EVENT","EVENT":"EXCEEDED_SILENCE"})");
    EXPECT_EQ(ws.get_status(), F);
    feed(R"({"resp_type":"EVENT","EVENT":"VOICE_END"})");
    EXPECT_EQ(ws.get_status(), E);
    // Messages that deliver nothing and leave the status alone.
    feed(R"({"resp_type":"EVENT","EVENT":"SOMETHING"})");
    feed(R"({"resp_type":"WHAT"})");
    EXPECT_EQ(ws.get_status(), E);
    EXPECT_EQ(seen.size(), 4u);  // the error text, "session end", "session started", not-JSON
}

TEST_F(Replies, BinaryFramesAreReadLikeText) {
    ws.on_message(connection_hdl(), serverMessage(R"({"resp_type":"START"})", true));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "session started");
    EXPECT_EQ(ws.get_status(), S);
}

TEST(RepliesWithoutCallback, EventsAreFreedNotDelivered) {
    // Leak checking (ASan) shows whether the undelivered events are freed.
    WebSocketClient ws("no-callback");
    ws.on_message(connection_hdl(), serverMessage(R"({"resp_type":"START"})"));
    ws.on_message(connection_hdl(), serverMessage("not json"));
    ws.on_open(connection_hdl());
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_OPEN);
}

TEST(RepliesCallback, ThrowingCallbackDoesNotEscapeTheHandler) {
    WebSocketClient ws("throwing");
    ws.setMessageHandler([](RAsrEvent* e) {
        delete e;
        throw std::runtime_error("application bug");
    });
    EXPECT_NO_THROW(ws.on_message(connection_hdl(), serverMessage(R"({"resp_type":"START"})")));
    EXPECT_EQ(ws.get_status(), S);
}

TEST(RepliesNull, NullMessageIsIgnored) {
    // The endpoint never hands one over; an application calling the handler might.
    WebSocketClient ws("null");
    int events = 0;
    ws.setMessageHandler([&](RAsrEvent* e) {
        ++events;
        delete e;
    });
    EXPECT_NO_THROW(ws.on_message(connection_hdl(), WebSocketClient::message_ptr()));
    EXPECT_EQ(events, 0);
    EXPECT_EQ(ws.get_status(), kInit);
}

}  // namespace
