#pragma once

// Internal: the event a server reply delivers, with the reply's members as its typed details.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <vessik/speech/RAsrEvent.h>

#include "protocol/StreamReplies.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The event `reply` delivers (its code, text and type as StreamReplies reads them), carrying the
/// reply's kind, trace id, segments and error members; null when the reply delivers none.
std::unique_ptr<RAsrEvent> replyEvent(const StreamReply& reply);

/// Writes what an event learns after it was made from its reply.
struct EventStamp {
    static void streamOffset(RAsrEvent& event, std::optional<int64_t> offsetMs);
};

/// Where on the stream's clock the recognition under way began, in ms; absent when unknown.
/// Called on the connection's thread, right after the reply was read.
using StreamOrigin = std::function<std::optional<int64_t>()>;

/// `handler`, with every reply event of a recognition stamped with `origin`'s answer first.
CallBackFunction stampedHandler(CallBackFunction handler, StreamOrigin origin);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
