#pragma once
// What the reply faults (Faults::badReplies, Faults::silentAfterEnd) make of the replies of a
// connection, free of any I/O. The faults that act on the connection itself (closing, delaying,
// pausing, the handshake, the certificate) are the wiring's, in Emulator.cpp.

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

}  // namespace rasr_emulator
