/*
 * Flattens a RAsrEvent into an EventReading, a plain value that a binding can use without the
 * event's accessors. The fields common to all kinds are copied first; then the event is sorted as
 * a failure, a service error or a result, and what matches none of these keeps the initial kind 0.
 * The helpers copy failure details and segments, and no state outlives a call.
 */
#include "c/EventReading.h"

#include <vessik/speech/speech_c.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

void readFailure(const RAsrFailure& failure, EventReading& r) {
    r.failureKind = failureKindOf(failure);
    r.failureHttpStatus = failure.httpStatus;
    r.failureServiceCode = failure.serviceErrorCode;
    r.failureText = failure.text;
}

EventSegment segmentOf(const RAsrSegment& s) {
    EventSegment e;
    e.text = s.text;
    e.isFinal = s.isFinal;
    e.startMs = s.startMs;
    e.endMs = s.endMs;
    e.score = s.score;
    return e;
}

}  // namespace

int failureKindOf(const RAsrFailure& failure) {
    switch (failure.kind) {
        case RAsrFailure::HttpRefused:
            return RASR_FAILURE_HTTP_REFUSED;
        case RAsrFailure::TlsVerification:
            return RASR_FAILURE_TLS_VERIFICATION;
        case RAsrFailure::Tls:
            return RASR_FAILURE_TLS;
        case RAsrFailure::NameNotResolved:
            return RASR_FAILURE_NAME_NOT_RESOLVED;
        case RAsrFailure::ConnectionRefused:
            return RASR_FAILURE_CONNECTION_REFUSED;
        case RAsrFailure::Unreachable:
            return RASR_FAILURE_UNREACHABLE;
        case RAsrFailure::TimedOut:
            return RASR_FAILURE_TIMED_OUT;
        case RAsrFailure::Reset:
            return RASR_FAILURE_RESET;
        case RAsrFailure::ProxyRefused:
            return RASR_FAILURE_PROXY_REFUSED;
        // Also takes kinds added to RAsrFailure later: without a case of their own they are
        // reported as unknown.
        default:
            return RASR_FAILURE_UNKNOWN;
    }
}

EventReading readEvent(RAsrEvent& event) {
    EventReading r;
    r.traceId = event.getTraceId();
    r.closeCode = event.getCloseCode();
    r.closeReason = event.getCloseReason();
    r.closedByClient = event.isClosedByClient();
    r.streamOffsetMs = event.getStreamOffsetMs();
    // Tested before the reply kind, so such an event is never read as a service error or a result.
    // errorCode stays empty here.
    if (event.getType() == RAsrEvent::TYPE_CONNECTION_FAIL || event.getCode() != 0) {
        // A failed connection, or a reply that is not JSON: the event's text says what it was.
        r.kind = RASR_KIND_FAILURE;
        r.errorMessage = event.getMessage();
        // Without a reason on the event, failureKind keeps its initial 0.
        if (event.getFailure()) readFailure(*event.getFailure(), r);
        return r;
    }
    if (event.getReplyKind() == RAsrReplyKind::Error) {
        r.kind = RASR_KIND_FAILURE;
        // A code or message the service left out becomes empty text, and the event still counts as
        // a failure.
        r.errorCode = event.getErrorCode().value_or("");
        r.errorMessage = event.getErrorMessage().value_or("");
        return r;
    }
    if (event.getReplyKind() == RAsrReplyKind::Result) {
        r.kind = RASR_KIND_RESULT;
        for (const RAsrSegment& s : event.getSegments()) r.segments.push_back(segmentOf(s));
    }
    return r;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
