/*
 * Turns a parsed server reply into the event object handed on to the application. Code, text and
 * type come from the reply's own event, while kind, trace id, segments and error members come from
 * the reply around it.
 */
#include "ReplyEvents.h"

#include <utility>
#include <vector>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Event and Unknown share None; parseStreamReply gives neither an event, so replyEvent returns
// before mapping them.
RAsrReplyKind kindOf(StreamReply::Kind kind) {
    switch (kind) {
        case StreamReply::Start:
            return RAsrReplyKind::Start;
        case StreamReply::Result:
            return RAsrReplyKind::Result;
        case StreamReply::End:
            return RAsrReplyKind::End;
        case StreamReply::Error:
            return RAsrReplyKind::Error;
        case StreamReply::NotJson:
            return RAsrReplyKind::NotJson;
        default:
            return RAsrReplyKind::None;
    }
}

}  // namespace

std::unique_ptr<RAsrEvent> replyEvent(const StreamReply& reply) {
    // A RESULT without segments has empty text and ends here, whereas one segment with empty text
    // still yields "INTER " and passes.
    if (!reply.event) return nullptr;
    std::vector<RAsrSegment> segments;
    segments.reserve(reply.segments.size());
    for (const ReplySegment& s : reply.segments) {
        segments.push_back(RAsrSegment{s.isFinal, s.text, s.startMs, s.endMs, s.score});
    }
    const ReplyEvent& e = *reply.event;
    return std::unique_ptr<RAsrEvent>(new RAsrEvent(e.code, e.text, e.type, kindOf(reply.kind),
                                                    reply.traceId, std::move(segments),
                                                    reply.errorCode, reply.errorMessage));
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
