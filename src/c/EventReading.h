#pragma once

// Internal: what an event means to a binding, read once from the event's typed accessors (the
// reply kind, the segments, the service's error and the failure reason). A pure function of the
// event, for tests and fuzzers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vessik/speech/Export.h>
#include <vessik/speech/RAsrEvent.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct EventSegment {
    std::string text;
    bool isFinal = false;
    std::optional<int64_t> startMs;
    std::optional<int64_t> endMs;
    std::optional<double> score;
};

struct EventReading {
    int kind = 0;  ///< RASR_KIND_STATUS, RASR_KIND_RESULT or RASR_KIND_FAILURE
    std::string traceId;
    std::vector<EventSegment> segments;
    // Where the recognition that carried a reply event began on the stream's clock, in ms.
    std::optional<int64_t> streamOffsetMs;
    std::string errorCode;     ///< the service's error code; "" for a connection's own failure
    std::string errorMessage;  ///< for failures: what went wrong
    // The fail event's reason: RASR_FAILURE_NONE when it carried none.
    int failureKind = 0;
    long failureHttpStatus = 0;
    std::string failureServiceCode;
    std::string failureText;
    // A close event's close code and reason (0 and "" otherwise).
    int closeCode = 0;
    std::string closeReason;
    // A close event of a close the client began, or a close or fail event after a cancel.
    bool closedByClient = false;
};

/// The C interface's failure kind (RASR_FAILURE_) for `failure`.
VESSIK_SPEECH_API int failureKindOf(const RAsrFailure& failure);

/// Reads the event as RAsrEvent carries it.
VESSIK_SPEECH_API EventReading readEvent(RAsrEvent& event);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
