#pragma once

// Turning the library's events into what rasr prints.

#include <cstddef>
#include <string>
#include <vector>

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

/// `text` as JSON string content (without the quotes).
std::string jsonEscape(const std::string& text);

/// One JSON line (without the line end) describing an event.
std::string eventJson(double seconds, int type, int code, const std::string& text);

/// `text` as it may go to a terminal: every control (C0, DEL, C1 such as U+009B, and the
/// bidirectional overrides and isolates such as U+202E) and every byte that is not part of valid
/// UTF-8 becomes a space. The one filter for whatever rasr prints from outside (the service's
/// texts, a token, names the user gave), so that none of it can drive the terminal.
std::string printable(const std::string& text);

/// `value` for a message: as it is when it has at most `limit` bytes, else its first `limit`
/// bytes (never cut inside a UTF-8 sequence), "..." and its length, e.g. "abc... (102400 bytes)".
std::string shortened(const std::string& value, size_t limit = 64);

/// The limit for file names and URLs in messages: longer than an id may be, still bounded.
constexpr size_t kPathLimit = 256;

/// What a one-shot recognition reply means: the text on success, else a one-line reason.
struct RecognizeReply {
    bool ok = false;
    std::string text;   // the transcript, filtered for a terminal
    std::string error;  // when !ok
};

/// Reads the reply (HTTP `status`, `body` as received) of a one-shot recognition request.
RecognizeReply readRecognizeReply(long status, const std::string& body);

/// The last part of `text` that fits in `columns` display cells (UTF-8 aware; at least 1 column),
/// starting with "..." when something was cut.
std::string tailToFit(const std::string& text, size_t columns);

}  // namespace rasr_cli
