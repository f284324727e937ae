#pragma once
// What the reply faults (Faults::badReplies, Faults::silentAfterEnd, Faults::floodReplies) make
// of the replies of a connection, free of any I/O. The faults that act on the connection itself
// (closing, delaying, pausing, the handshake, the certificate) are the wiring's, in Emulator.cpp.

#include <cstdint>
#include <string>

#include "Emulator.h"
#include "Replies.h"

namespace rasr_emulator {

// The shapes Faults::badReplies names (besides "", none).
bool isBadReplyShape(const std::string& shape);

// False when `reply` is not to be sent at all (silentAfterEnd swallows what an END command
// brought); else the text to send goes to `text`: the reply's own, or, for a START reply under
// badReplies, a message of the named shape.
bool faultyReply(const Faults& faults, const Reply& reply, std::string* text);

// How a connection ends under Faults::dropAfterMin/Max: after `audioMessages` audio messages
// (0: never), the way `kind` says.
struct DropPlan {
    enum class Kind { Clean, Reset, Error, Silent };
    int audioMessages = 0;
    Kind kind = Kind::Clean;
};

// The same faults and connection number always give the same plan.
DropPlan planDrop(const Faults& faults, int connection);

// True when every name in `kinds` (comma-separated, at least one) is a drop kind.
bool isDropKindList(const std::string& kinds);

// The shapes Faults::floodReplies names (besides "", none).
bool isFloodShape(const std::string& shape);

// The `seq`th reply of a flood of `shape` in the recognition `traceId`.
std::string floodReply(const std::string& shape, const std::string& traceId, uint64_t seq);

}  // namespace rasr_emulator
