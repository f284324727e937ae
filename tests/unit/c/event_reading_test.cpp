// How the bindings read an event: the kinds, the segments of a result and the failure detail,
// from the event's typed members (never from its text).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/speech_c.h>

#include "c/EventReading.h"

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrFailure;
using com::vessik::speech::RAsrReplyKind;
using com::vessik::speech::RAsrSegment;
using com::vessik::speech::internal::EventReading;
using com::vessik::speech::internal::readEvent;

namespace {

const int kStart = RAsrEvent::TYPE_SENTENCESTART;
const int kFail = RAsrEvent::TYPE_CONNECTION_FAIL;

// Builds a service reply. The type is TYPE_SENTENCESTART whatever the kind, so a test that expects
// a failure or a result shows that readEvent goes by the reply kind and not by the type. An
// omitted code or message is nullopt, not an empty string.
std::unique_ptr<RAsrEvent> reply(const std::string& text, RAsrReplyKind kind,
                                 std::vector<RAsrSegment> segments = {},
                                 std::optional<std::string> code = std::nullopt,
                                 std::optional<std::string> message = std::nullopt) {
    return std::make_unique<RAsrEvent>(0, text, kStart, kind, "trace-1", std::move(segments),
                                       std::move(code), std::move(message));
}

// Leaves the times and score at their defaults; a test that needs them fills them in.
RAsrSegment segment(const std::string& text, bool isFinal) {
    RAsrSegment s;
    s.text = text;
    s.isFinal = isFinal;
    return s;
}

}  // namespace

TEST(EventReading, KindsAndServiceErrors) {
    struct Case {
        const char* what;
        std::unique_ptr<RAsrEvent> event;
        int kind;
        std::string errorCode;
        std::string errorMessage;
    };
    // A failure's message has two sources here. For an Error reply, code and message come from the
    // event's members: with both missing they read as empty, and the text "ERROR" does not stand
    // in for them. For a TYPE_CONNECTION_FAIL event without an RAsrFailure, the text itself,
    // "hello", becomes the message.
    Case cases[] = {
        {"open", std::make_unique<RAsrEvent>(0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN),
         RASR_KIND_STATUS, "", ""},
        {"START acknowledged", reply("session started", RAsrReplyKind::Start), RASR_KIND_STATUS, "",
         ""},
        // The text alone would read as a result: the reply kind decides.
        {"a START whose text looks like a result", reply("FINAL x", RAsrReplyKind::Start),
         RASR_KIND_STATUS, "", ""},
        {"service error", reply("ERROR A.1 bad", RAsrReplyKind::Error, {}, "A.1", "bad audio"),
         RASR_KIND_FAILURE, "A.1", "bad audio"},
        {"service error without members", reply("ERROR", RAsrReplyKind::Error), RASR_KIND_FAILURE,
         "", ""},
        {"reply not JSON", std::make_unique<RAsrEvent>(1, "hello", kFail), RASR_KIND_FAILURE, "",
         "hello"},
        {"close", std::make_unique<RAsrEvent>(0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE),
         RASR_KIND_STATUS, "", ""},
    };
    // Taken by reference because Case holds a unique_ptr and cannot be copied.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EventReading r = readEvent(*c.event);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_TRUE(r.segments.empty());
        EXPECT_EQ(r.errorCode, c.errorCode);
        EXPECT_EQ(r.errorMessage, c.errorMessage);
        // No row carries an RAsrFailure, so even the failures keep RASR_FAILURE_NONE.
        EXPECT_EQ(r.failureKind, RASR_FAILURE_NONE);
    }
}

TEST(EventReading, ResultSegmentsKeepTextTimesAndScore) {
    // Texts holding the words the old text form used as labels stay whole.
    RAsrSegment timed = segment("FINAL INTER words", true);
    timed.startMs = 120;
    timed.endMs = 980;
    timed.score = 0.75;
    // The event text "INTER a" matches neither segment, so values taken from it would fail the
    // checks below. The empty first segment must be kept: dropping it would leave one segment, not
    // two.
    auto event = reply("INTER a", RAsrReplyKind::Result, {segment("", false), timed});
    const EventReading r = readEvent(*event);
    EXPECT_EQ(r.kind, RASR_KIND_RESULT);
    EXPECT_EQ(r.traceId, "trace-1");
    // ASSERT, because the lines below index both segments.
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_FALSE(r.segments[0].isFinal);
    // Nothing set the times or score of the first segment, so they must not pick up values from
    // the second.
    EXPECT_FALSE(r.segments[0].startMs || r.segments[0].endMs || r.segments[0].score);
    EXPECT_EQ(r.segments[1].text, "FINAL INTER words");
    EXPECT_TRUE(r.segments[1].isFinal);
    EXPECT_EQ(r.segments[1].startMs, 120);
    EXPECT_EQ(r.segments[1].endMs, 980);
    // 0.75 is exact in binary, so plain equality holds.
    EXPECT_EQ(r.segments[1].score, 0.75);
}

TEST(EventReading, FailEventCarriesItsReason) {
    struct Case {
        RAsrFailure::Kind kind;
        int cKind;
    };
    // Pairs each listed C++ kind with the C constant the bindings see. A new kind needs a row
    // here, as the loop tests only what is listed.
    const Case cases[] = {
        {RAsrFailure::Unknown, RASR_FAILURE_UNKNOWN},
        {RAsrFailure::HttpRefused, RASR_FAILURE_HTTP_REFUSED},
        {RAsrFailure::TlsVerification, RASR_FAILURE_TLS_VERIFICATION},
        {RAsrFailure::Tls, RASR_FAILURE_TLS},
        {RAsrFailure::NameNotResolved, RASR_FAILURE_NAME_NOT_RESOLVED},
        {RAsrFailure::ConnectionRefused, RASR_FAILURE_CONNECTION_REFUSED},
        {RAsrFailure::Unreachable, RASR_FAILURE_UNREACHABLE},
        {RAsrFailure::TimedOut, RASR_FAILURE_TIMED_OUT},
        {RAsrFailure::Reset, RASR_FAILURE_RESET},
        {RAsrFailure::ProxyRefused, RASR_FAILURE_PROXY_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cKind);
        RAsrFailure f;
        f.kind = c.kind;
        // The same detail is set for all rows, even TimedOut, where no HTTP status would be
        // expected, so copying it must not depend on the kind.
        f.httpStatus = 401;
        f.serviceErrorCode = "APIG.0301";
        f.text = "refused";
        RAsrEvent event(1, "session fail", kFail, f);
        const EventReading r = readEvent(event);
        EXPECT_EQ(r.kind, RASR_KIND_FAILURE);
        // The service code of a failed connection goes to failureServiceCode, and errorCode stays
        // empty. Likewise the event's text becomes errorMessage, while the failure's own text goes
        // to failureText.
        EXPECT_EQ(r.errorCode, "");
        EXPECT_EQ(r.errorMessage, "session fail");
        EXPECT_EQ(r.failureKind, c.cKind);
        EXPECT_EQ(r.failureHttpStatus, 401);
        EXPECT_EQ(r.failureServiceCode, "APIG.0301");
        EXPECT_EQ(r.failureText, "refused");
    }
}
