// How the bindings read an event: the kinds, the segments of a result text and the failure detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/speech_c.h>

#include "c/EventReading.h"

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::internal::EventReading;
using com::vessik::speech::internal::readEvent;

namespace {

// Runs one table of events through readEvent and compares the kind, the segments and the two error
// strings that come back. Each row holds the three inputs (code, text and type) next to the full
// expected reading, so fields that must stay empty are checked too. A row's name is used only to
// label its failures.
struct Case {
    const char* what;
    int code;
    std::string text;
    int type;
    int kind;
    std::vector<std::pair<std::string, bool>> segments;
    std::string errorCode;
    std::string errorMessage;
};

// The type alone does not settle the kind: rows with this type are read as status, result or
// failure, depending on the text.
const int kStart = RAsrEvent::TYPE_SENTENCESTART;
const int kFail = RAsrEvent::TYPE_CONNECTION_FAIL;

}  // namespace

// A label counts only with its space, and needs nothing in front of it: "INTER aFINAL b" splits
// into "a" and "b", while "FINAL INTERVAL" stays one segment. With code 1 the whole text becomes
// the message and the error code stays empty.
TEST(EventReading, KindsSegmentsAndFailureDetail) {
    const Case cases[] = {
        {"open", 0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN, RASR_KIND_STATUS, {}, "", ""},
        {"START acknowledged", 0, "session started", kStart, RASR_KIND_STATUS, {}, "", ""},
        {"end", 0, "session end", RAsrEvent::TYPE_SENTENCEEND, RASR_KIND_STATUS, {}, "", ""},
        {"interim", 0, "INTER abc", kStart, RASR_KIND_RESULT, {{"abc", false}}, "", ""},
        {"final", 0, "FINAL a b c", kStart, RASR_KIND_RESULT, {{"a b c", true}}, "", ""},
        {"two segments joined",
         0,
         "INTER aFINAL b",
         kStart,
         RASR_KIND_RESULT,
         {{"a", false}, {"b", true}},
         "",
         ""},
        {"empty segment texts",
         0,
         "INTER FINAL ",
         kStart,
         RASR_KIND_RESULT,
         {{"", false}, {"", true}},
         "",
         ""},
        {"a label word without its space stays text",
         0,
         "FINAL INTERVAL",
         kStart,
         RASR_KIND_RESULT,
         {{"INTERVAL", true}},
         "",
         ""},
        {"service error",
         0,
         "ERROR RASR.0001 bad audio format",
         kStart,
         RASR_KIND_FAILURE,
         {},
         "RASR.0001",
         "bad audio format"},
        {"service error without a message", 0, "ERROR X", kStart, RASR_KIND_FAILURE, {}, "X", ""},
        {"connection failure", 1, "session fail", kFail, RASR_KIND_FAILURE, {}, "", "session fail"},
        {"unreadable message", 1, "hello", kFail, RASR_KIND_FAILURE, {}, "", "hello"},
        {"close",
         0,
         "session close",
         RAsrEvent::TYPE_CONNECTION_CLOSE,
         RASR_KIND_STATUS,
         {},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EventReading r = readEvent(c.code, c.text, c.type);
        EXPECT_EQ(r.kind, c.kind);
        // Must be an ASSERT, because the loop below indexes r.segments by the expected count and
        // would run past the end of a shorter result.
        ASSERT_EQ(r.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].text, c.segments[i].first);
            EXPECT_EQ(r.segments[i].isFinal, c.segments[i].second);
        }
        EXPECT_EQ(r.errorCode, c.errorCode);
        EXPECT_EQ(r.errorMessage, c.errorMessage);
    }
}
