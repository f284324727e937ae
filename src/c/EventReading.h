#pragma once

// Internal: what an event means to a binding, read from the event as the transport delivers it.
// Today that is its text ("INTER x", "FINAL y", "ERROR code message", fixed status texts); this
// is the one place that reads it, so that when the event carries typed segments and a failure
// detail of its own, only readEvent changes. A pure function of its input, for tests and fuzzers.

#include <string>
#include <vector>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct EventSegment {
    std::string text;
    bool isFinal = false;
};

struct EventReading {
    int kind = 0;  ///< RASR_KIND_STATUS, RASR_KIND_RESULT or RASR_KIND_FAILURE
    std::vector<EventSegment> segments;
    std::string errorCode;     ///< the service's error code; "" for a connection's own failure
    std::string errorMessage;  ///< for failures: what went wrong
};

/// Reads the event (code, text, type) as RAsrEvent carries it. A result text holding several
/// segments is split at each "INTER " or "FINAL " that follows a segment's text; a segment whose
/// own text contains one of those words is therefore split too.
VESSIK_SPEECH_API EventReading readEvent(int code, const std::string& text, int type);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
