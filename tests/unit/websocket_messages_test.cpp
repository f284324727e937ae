// Server replies turned into events and status changes, driven straight into on_message.

#include <vessik/speech/WebSocketClient.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;

// A copy of what one callback saw. The event itself is deleted inside the callback, so its values
// have to be taken out first.
struct Seen {
    int code;
    std::string text;
    int type;
    int statusDuringCallback;
};

// Builds a text frame by hand, with a null message manager because no connection exists to own
// one. This lets a test pass any payload to on_message without a network.
WebSocketClient::message_ptr textMessage(const std::string& payload) {
    using message_type = websocketpp::config::asio_tls_client::message_type;
    auto msg = std::make_shared<message_type>(
        websocketpp::config::asio_tls_client::con_msg_manager_type::ptr(),
        websocketpp::frame::opcode::text);
    msg->set_payload(payload);
    return msg;
}

// A transport that was never launched (status -1) with a callback that records every event and
// frees it, as an application must.
class Replies : public ::testing::Test {
  protected:
    void SetUp() override {
        ws.setMessageHandler([this](RAsrEvent* e) {
            // The status is read inside the callback, which lets a test tell a status set before
            // delivery from one set after it.
            seen.push_back({e->getCode(), e->getMessage(), e->getType(), ws.get_status()});
            delete e;
        });
    }
    // connection_hdl is declared further down; that works because member function bodies are
    // compiled as if the class were already complete.
    void feed(const std::string& payload) { ws.on_message(connection_hdl(), textMessage(payload)); }

    using connection_hdl = com::vessik::speech::connection_hdl;
    WebSocketClient ws{"replies"};
    std::vector<Seen> seen;
};

// One row of the table: a payload and what it must cause. When type is kNone, the code, text and
// statusDuring fields are not checked, but statusAfter still is.
struct ReplyCase {
    const char* name;
    std::string payload;
    // Expected single event (type -100 when none), the status seen by its callback, and the status
    // after the handler returned.
    int code;
    std::string text;
    int type;
    int statusDuring;
    int statusAfter;
};

// GoogleTest finds this overload through the namespace of ReplyCase and prints the row's name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Marks rows that expect no event.
constexpr int kNone = -100;
constexpr int kInit = -1;

// Combines the recording fixture with GetParam, so each row gets a fresh client that starts at
// kInit.
class ReplyTable : public Replies, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, EventAndStatus) {
    const ReplyCase& c = GetParam();
    feed(c.payload);
    if (c.type == kNone) {
        // The streamed text is evaluated only when the check fails, that is when seen has an
        // element, so front is not called on an empty vector.
        EXPECT_TRUE(seen.empty()) << seen.front().text;
    } else {
        // Fatal on failure, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, c.code);
        EXPECT_EQ(seen[0].text, c.text);
        EXPECT_EQ(seen[0].type, c.type);
        EXPECT_EQ(seen[0].statusDuringCallback, c.statusDuring);
    }
    // Checked for silent replies as well: VOICE_END delivers nothing and still moves the status to
    // E.
    EXPECT_EQ(ws.get_status(), c.statusAfter);
}

// Short names that keep the table rows readable; they stand for event types and, since both use
// the same values, for statuses too.
const int S = RAsrEvent::TYPE_SENTENCESTART;
const int E = RAsrEvent::TYPE_SENTENCEEND;
const int F = RAsrEvent::TYPE_CONNECTION_FAIL;

// Event type and status can differ. An ERROR reply arrives as type S while the status is already
// F, and END is delivered while the status is still kInit and turns to E afterwards. Payloads that
// do not parse give code 1, type F and the raw text, yet leave the status alone. Members of the
// wrong JSON type count as empty, so a numeric error_code yields "ERROR  no" with two spaces. The
// lambda at the end turns the row names into test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyTable,
    ::testing::Values(
        ReplyCase{"start", R"({"resp_type":"START","trace_id":"t-1"})", 0, "session started", S, S,
                  S},
        ReplyCase{
            "interim",
            R"({"resp_type":"RESULT","segments":[{"is_final":false,"result":{"text":"abc"}}]})", 0,
            "INTER abc", S, S, S},
        ReplyCase{
            "final",
            R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":"abc"}}]})", 0,
            "FINAL abc", S, S, S},
        ReplyCase{
            "two_segments_joined_without_separator",
            R"({"resp_type":"RESULT","segments":[{"is_final":false,"result":{"text":"a"}},{"is_final":true,"result":{"text":"b"}}]})",
            0, "INTER aFINAL b", S, S, S},
        ReplyCase{"empty_text_keeps_label",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":""}}]})",
                  0, "FINAL ", S, S, S},
        ReplyCase{"empty_segments", R"({"resp_type":"RESULT","segments":[]})", 0, "", kNone, 0, S},
        ReplyCase{"segments_not_array", R"({"resp_type":"RESULT","segments":"x"})", 0, "", kNone, 0,
                  S},
        ReplyCase{"error",
                  R"({"resp_type":"ERROR","error_code":"APIG.0301","error_msg":"bad token"})", 0,
                  "ERROR APIG.0301 bad token", S, F, F},
        ReplyCase{"end_status_set_after_delivery", R"({"resp_type":"END","trace_id":"t-2"})", 0,
                  "session end", E, kInit, E},
        ReplyCase{"voice_end", R"({"resp_type":"EVENT","EVENT":"VOICE_END"})", 0, "", kNone, 0, E},
        ReplyCase{"exceeded_audio", R"({"resp_type":"EVENT","EVENT":"EXCEEDED_AUDIO"})", 0, "",
                  kNone, 0, E},
        ReplyCase{"exceeded_silence", R"({"resp_type":"EVENT","EVENT":"EXCEEDED_SILENCE"})", 0, "",
                  kNone, 0, F},
        ReplyCase{"other_event", R"({"resp_type":"EVENT","EVENT":"SOMETHING"})", 0, "", kNone, 0,
                  kInit},
        ReplyCase{"kind_is_case_sensitive", R"({"resp_type":"start"})", 0, "", kNone, 0, kInit},
        ReplyCase{"not_json", "hello", 1, "hello", F, kInit, kInit},
        ReplyCase{"empty_payload", "", 1, "", F, kInit, kInit},
        ReplyCase{"trailing_bytes_after_json", R"({"resp_type":"START"} x)", 1,
                  R"({"resp_type":"START"} x)", F, kInit, kInit},
        // Replies of an unexpected shape.
        ReplyCase{"root_array", "[1,2,3]", 0, "", kNone, 0, kInit},
        ReplyCase{"root_string", R"("START")", 0, "", kNone, 0, kInit},
        ReplyCase{"numeric_resp_type", R"({"resp_type":7})", 0, "", kNone, 0, kInit},
        ReplyCase{"missing_resp_type", R"({"segments":[]})", 0, "", kNone, 0, kInit},
        ReplyCase{"numeric_error_code",
                  R"({"resp_type":"ERROR","error_code":401,"error_msg":"no"})", 0, "ERROR  no", S,
                  F, F},
        ReplyCase{"error_without_members", R"({"resp_type":"ERROR"})", 0, "ERROR  ", S, F, F},
        ReplyCase{"numeric_trace_id", R"({"resp_type":"START","trace_id":5})", 0, "session started",
                  S, S, S},
        ReplyCase{"event_without_name", R"({"resp_type":"EVENT"})", 0, "", kNone, 0, kInit},
        ReplyCase{"numeric_event_name", R"({"resp_type":"EVENT","EVENT":1})", 0, "", kNone, 0,
                  kInit},
        ReplyCase{
            "segments_not_objects_are_skipped",
            R"({"resp_type":"RESULT","segments":[1,"x",null,[],{"is_final":true,"result":{"text":"ok"}}]})",
            0, "FINAL ok", S, S, S},
        ReplyCase{"segment_without_result",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true}]})", 0, "FINAL ", S, S, S},
        ReplyCase{"result_not_object",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":"t"}]})", 0,
                  "FINAL ", S, S, S},
        ReplyCase{"numeric_text",
                  R"({"resp_type":"RESULT","segments":[{"is_final":true,"result":{"text":3}}]})", 0,
                  "FINAL ", S, S, S},
        ReplyCase{
            "is_final_not_boolean",
            R"({"resp_type":"RESULT","segments":[{"is_final":"true","result":{"text":"a"}}]})", 0,
            "INTER a", S, S, S}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The payload is two million bytes of well-formed JSON, one million arrays deep. Handling that
// used a stack frame per level would overflow, whether in parsing or in freeing the result. The
// outcome must match the root_array row: no event and an unchanged status.
TEST_F(Replies, DeeplyNestedReplyDoesNotExhaustTheStack) {
    const size_t depth = 1000000;
    feed(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ws.get_status(), kInit);
}

// Replies are not held to an order: a RESULT after an ERROR brings the status back from F to S,
// and a START does the same after an END.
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
    // Text that does not parse keeps the status reached so far, here S, and the client still
    // reports itself as ok.
    EXPECT_EQ(ws.get_status(), S);
    EXPECT_TRUE(ws.isOk());
}

// With no handler set nobody takes ownership of the events, so the client has to free them itself.
// The status must still advance, as the check after on_open shows.
TEST(RepliesWithoutCallback, EventsAreFreedNotDelivered) {
    // Leak checking (ASan) shows whether the undelivered events are freed.
    WebSocketClient ws("no-callback");
    ws.on_message(com::vessik::speech::connection_hdl(), textMessage(R"({"resp_type":"START"})"));
    ws.on_message(com::vessik::speech::connection_hdl(), textMessage("not json"));
    ws.on_open(com::vessik::speech::connection_hdl());
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_OPEN);
}

// The callback frees the event before it throws, so ownership is settled and only the exception is
// left for on_message to contain. The status is S afterwards because START sets it before
// delivery.
TEST(RepliesCallback, ThrowingCallbackDoesNotEscapeTheHandler) {
    WebSocketClient ws("throwing");
    ws.setMessageHandler([](RAsrEvent* e) {
        delete e;
        throw std::runtime_error("application bug");
    });
    EXPECT_NO_THROW(ws.on_message(com::vessik::speech::connection_hdl(),
                                  textMessage(R"({"resp_type":"START"})")));
    EXPECT_EQ(ws.get_status(), S);
}

}  // namespace
