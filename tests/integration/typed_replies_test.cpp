// The typed details of the events for the emulator's replies, over real TLS: a whole
// recognition, the service's error, and replies of the wrong shape.

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/WebSocketClient.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrReplyKind;
using com::vessik::speech::WebSocketClient;

// The property is pasted in without escaping, so it must not contain quotes or backslashes. A name
// the service does not know is how the error test provokes its reply.
std::string startCommandWith(const std::string& property) {
    return "{\"command\":\"START\", \"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": "
           "\"" +
           property + "\"} }";
}
const std::string kStart = startCommandWith("english_16k_common");
const std::string kEnd = "{\"command\": \"END\", \"cancel\": false}";

// Keeps every event whole, so that a test reads its typed details.
class Kept {
  public:
    // The handler takes ownership of each event by putting it into a unique_ptr, so nothing else
    // may delete it. It also captures `this`, so the object has to outlive the client that calls
    // it.
    com::vessik::speech::CallBackFunction callback() {
        return [this](RAsrEvent* e) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.emplace_back(e);
            mCv.notify_all();
        };
    }
    // The first event for which `pred` holds; null when none came.
    RAsrEvent* wait(const std::function<bool(RAsrEvent&)>& pred) {
        // The predicate runs with the mutex held and must not call back into this object. The
        // returned pointer stays valid while more events arrive, since the vector moves only the
        // owning pointers, but it dies with this object.
        std::unique_lock<std::mutex> lock(mMutex);
        RAsrEvent* found = nullptr;
        // Events that are already kept are examined before any sleeping, so a wait may come after
        // the event. After 30 seconds without a match the result is null, which callers assert on.
        mCv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& e : mEvents) {
                if (pred(*e)) found = e.get();
            }
            return found != nullptr;
        });
        return found;
    }
    // Searches by reply kind because different replies can share one event type, as the start
    // reply and a result do.
    RAsrEvent* waitKind(RAsrReplyKind kind) {
        return wait([kind](RAsrEvent& e) { return e.getReplyKind() == kind; });
    }

  private:
    // Guards mEvents, which the client's handler fills while the test reads it.
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::unique_ptr<RAsrEvent>> mEvents;
};

class TypedReplies : public EmulatorFixture {
  protected:
    // An open transport whose events `kept` keeps.
    std::unique_ptr<WebSocketClient> open(Kept& kept) {
        auto ws = std::make_unique<WebSocketClient>("typed-replies");
        ws->setCaFile(caFile());
        ws->setMessageHandler(kept.callback());
        // EXPECT is used because ASSERT returns without a value and so compiles only in void
        // functions. A failed start is reported, and the test then goes on.
        EXPECT_TRUE(ws->start(wssHost() + "/v1/" + project() + "/rasr/short-stream", token()));
        // Waiting here lets callers write to the returned client at once.
        EXPECT_TRUE(waitFor([&] { return ws->isOk(); }));
        return ws;
    }
};

TEST_F(TypedReplies, AWholeRecognition) {
    // Declared before the client, and so destroyed after it, as the handler requires.
    Kept kept;
    auto ws = open(kept);
    ws->writeText(kStart);
    RAsrEvent* start = kept.waitKind(RAsrReplyKind::Start);
    ASSERT_TRUE(start);
    const std::string pcm = rasr_test::speech(300);
    ws->write(pcm.data(), pcm.size());
    ws->writeText(kEnd);
    RAsrEvent* end = kept.waitKind(RAsrReplyKind::End);
    ASSERT_TRUE(end);
    RAsrEvent* result = kept.waitKind(RAsrReplyKind::Result);
    ASSERT_TRUE(result);

    EXPECT_FALSE(start->getTraceId().empty());
    // One session keeps one trace id, so the start, result and end replies can be matched by it.
    EXPECT_EQ(end->getTraceId(), start->getTraceId());
    EXPECT_EQ(result->getTraceId(), start->getTraceId());
    ASSERT_EQ(result->getSegments().size(), 1u);
    const auto& seg = result->getSegments()[0];
    EXPECT_TRUE(seg.isFinal);
    // The expected text is computed from the same audio that was sent, so lost or changed bytes
    // would give a different one.
    EXPECT_EQ(seg.text, rasr_test::probeText(pcm));
    EXPECT_EQ(seg.startMs, 0);
    // The argument 300 that made the audio comes back as the end of the segment.
    EXPECT_EQ(seg.endMs, 300);
    EXPECT_EQ(seg.score, 1.0);
    // A normal reply has to leave the error details unset, not filled with empty strings.
    for (RAsrEvent* e : {start, result, end}) {
        EXPECT_FALSE(e->isError());
        EXPECT_FALSE(e->getErrorCode());
        EXPECT_FALSE(e->getFailure());
    }
}

TEST_F(TypedReplies, TheServiceErrorIsRecognisedWithoutParsingText) {
    Kept kept;
    auto ws = open(kept);
    ws->writeText(startCommandWith("no such property"));
    RAsrEvent* error = kept.waitKind(RAsrReplyKind::Error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isError());
    // Comparing with an optional fails both for a wrong code and for a missing one.
    EXPECT_EQ(error->getErrorCode(), std::optional<std::string>(rasr_emulator::kBadConfigCode));
    ASSERT_TRUE(error->getErrorMessage());
    // The message joins the code and the text into one string. The typed getters give the same
    // parts separately.
    EXPECT_EQ(error->getMessage(),
              "ERROR " + *error->getErrorCode() + " " + *error->getErrorMessage());
    EXPECT_FALSE(error->getTraceId().empty());
}

TEST_F(TypedReplies, RepliesOfTheWrongShape) {
    struct Case {
        const char* shape;
        RAsrReplyKind kind;
        std::function<void(RAsrEvent&)> check;
    };
    const Case cases[] = {
        {"numeric-error-code", RAsrReplyKind::Error,
         [](RAsrEvent& e) {
             // A code that is a number is not turned into text: it stays unset, while the message
             // beside it is still delivered.
             EXPECT_FALSE(e.getErrorCode());
             EXPECT_EQ(e.getErrorMessage(), std::optional<std::string>("numeric error code"));
         }},
        {"non-json", RAsrReplyKind::NotJson,
         [](RAsrEvent& e) {
             // The reply is reported under the type of a failed connection, yet it has no failure
             // detail. Only the kind tells the two apart.
             EXPECT_EQ(e.getType(), RAsrEvent::TYPE_CONNECTION_FAIL);
             EXPECT_TRUE(e.getTraceId().empty());
             EXPECT_FALSE(e.getFailure());
         }},
        {"segment-without-result", RAsrReplyKind::Result,
         [](RAsrEvent& e) {
             ASSERT_EQ(e.getSegments().size(), 1u);
             EXPECT_TRUE(e.getSegments()[0].isFinal);
             EXPECT_EQ(e.getSegments()[0].text, "");
             // A segment without a result is kept, with empty text. The unset score shows that
             // none was sent, which a 0 could not.
             EXPECT_FALSE(e.getSegments()[0].score);
         }},
    };
    for (const Case& c : cases) {
        // Adds the shape to each failure message, including those raised inside `check`.
        SCOPED_TRACE(c.shape);
        restart([&](rasr_emulator::Config& cfg) { cfg.faults.badReplies = c.shape; });
        Kept kept;
        auto ws = open(kept);
        ws->writeText(kStart);
        RAsrEvent* e = kept.waitKind(c.kind);
        ASSERT_TRUE(e);
        c.check(*e);
    }
}

}  // namespace
