#include "protocol/ReplyEvents.h"

#include <utility>
#include <vector>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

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

// The origin is taken when the service acknowledges the recognition and kept for its replies:
// the client may already have placed the next recognition (and moved the origin) while the last
// results of this one are still on their way. The events of one connection come one at a time.
CallBackFunction stampedHandler(CallBackFunction handler, StreamOrigin origin) {
    if (!handler || !origin) return handler;
    auto latched = std::make_shared<std::optional<int64_t>>();
    return [handler, origin, latched](RAsrEvent* event) {
        const RAsrReplyKind kind = event->getReplyKind();
        if (kind == RAsrReplyKind::Start) *latched = origin();
        if (kind == RAsrReplyKind::Start || kind == RAsrReplyKind::Result ||
            kind == RAsrReplyKind::End || kind == RAsrReplyKind::Error) {
            // Unmappable now (audio let go) stays unmappable.
            const std::optional<int64_t> now = origin();
            EventStamp::streamOffset(*event, now && *latched ? *latched : now);
        }
        handler(event);
    };
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
