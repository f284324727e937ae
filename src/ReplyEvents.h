#pragma once

// Internal: the event a server reply delivers, with the reply's members as its typed details.

#include <memory>

#include <vessik/speech/RAsrEvent.h>

#include "StreamReplies.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The event `reply` delivers (its code, text and type as StreamReplies reads them), carrying the
/// reply's kind, trace id, segments and error members; null when the reply delivers none.
std::unique_ptr<RAsrEvent> replyEvent(const StreamReply& reply);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
