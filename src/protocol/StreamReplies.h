#pragma once

// Internal: what a message from the recognition service means for the stream, read from its bytes
// alone, so that the transport, the tests, the fuzzer and the benchmark share one reading and
// none of them needs a connection. The mirror of HttpReplies.h for the streaming side. Not
// installed; exported only so that test and tool executables linking the shared library can call
// it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// An event as the transport hands it to the application's callback.
struct ReplyEvent {
    int code = 0;
    std::string text;
    int type = 0;
};

/// One element of a RESULT reply's "segments", as it came. Members that are missing or of another
/// JSON type read as absent (text: empty, isFinal: false).
struct ReplySegment {
    bool isFinal = false;
    std::string text;
    std::optional<int64_t> startMs;  ///< "start_time": milliseconds from the recognition's start
    std::optional<int64_t> endMs;    ///< "end_time"
    std::optional<double> score;     ///< "score" of the segment's "result"
};

/// One server message: the status it leaves the connection in and the event it delivers.
///
/// Where the transport delivers the event and sets the status relative to each other and to its
/// log lines depends on the kind: START sets the status first, END delivers first; RESULT and
/// ERROR deliver their text last, after the log line that shows it.
struct StreamReply {
    enum Kind {
        NotJson,  ///< not one JSON text (an empty payload included)
        Start,    ///< "START": the server opened the recognition
        Event,    ///< "EVENT": `eventName` says which
        Result,   ///< "RESULT": the event, if any, carries the segments' text
        End,      ///< "END": the server ended the recognition
        Error,    ///< "ERROR": the event carries "ERROR code message"
        Unknown,  ///< JSON without a known "resp_type" (a document that is not an object included)
    };
    Kind kind = NotJson;
    /// The connection status (an RAsrEvent::TYPE_ code) after the reply; empty: it stays as it was.
    std::optional<int> status;
    /// The event the reply delivers; empty: none.
    std::optional<ReplyEvent> event;
    /// What the log lines name: "resp_type" as it came (for Unknown), "trace_id" (for START and
    /// END), and the member "EVENT" (for Event). Empty where absent or not a string.
    std::string respType;
    std::string traceId;
    std::string eventName;
    /// RESULT: the segments that are objects, in order (an element that is not one is skipped,
    /// as in the event text).
    std::vector<ReplySegment> segments;
    /// ERROR: "error_code" and "error_msg"; absent where missing or not a string.
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
};

/// The text of the event of a RESULT or ERROR reply, which the transport's "get parse message"
/// log line shows; empty for every other kind.
inline const std::string& resultText(const StreamReply& reply) {
    static const std::string none;
    const bool carriesResult =
        reply.kind == StreamReply::Result || reply.kind == StreamReply::Error;
    return carriesResult && reply.event ? reply.event->text : none;
}

/// Reads one server message, text or binary alike. A pure function of the bytes: never throws for
/// any payload, parses without recursion, and tolerates members of any JSON type.
VESSIK_SPEECH_API StreamReply parseStreamReply(const std::string& payload);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
