#pragma once

// Turning the library's events and replies into what rasr prints (the text filters are in
// Text.h).

#include <cstddef>
#include <string>
#include <vector>

#include "Text.h"

namespace rasr_cli {

/// One segment of a result event's text ("INTER text" or "FINAL text", segments joined with
/// nothing between them).
struct Segment {
    bool isFinal;
    std::string text;
};

/// Splits a result text into its segments. Each segment starts at a label "INTER " or "FINAL "
/// (at the start, or where a label follows a segment's text directly). Empty when `text` starts
/// with neither label.
std::vector<Segment> splitResultText(const std::string& text);

/// What an event is, from its type, code and text: "open", "fail", "close", "started", "result",
/// "end", "error" (an ERROR reply), "bad-reply" (a reply that is not JSON), or "other".
std::string eventKind(int type, int code, const std::string& text);

/// One JSON line (without the line end) describing an event. The line is ASCII: the text's
/// characters past U+007F, its controls and DEL are \u escapes (bytes that are not UTF-8 come out
/// as U+FFFD), so it holds nothing a terminal acts on.
std::string eventJson(double seconds, int type, int code, const std::string& text);
/// The same with the kind given, and for a failure its reason as a member "reason" (none when
/// empty).
std::string eventJson(double seconds, const std::string& kind, int type, int code,
                      const std::string& text, const std::string& reason);

/// What a one-shot recognition reply means: the text on success, else a one-line reason.
struct RecognizeReply {
    bool ok = false;
    std::string text;   // the transcript, filtered for a terminal
    std::string error;  // when !ok
};

/// Reads the reply (HTTP `status`, `body` as received) of a one-shot recognition request.
RecognizeReply readRecognizeReply(long status, const std::string& body);

}  // namespace rasr_cli
