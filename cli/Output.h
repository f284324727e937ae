#pragma once

// Turning the library's events into what rasr prints.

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

/// `text` with every control character (and DEL) replaced by a space, so that what the service
/// sends cannot drive the terminal.
std::string printable(const std::string& text);

/// The last part of `text` that fits in `columns` display cells (UTF-8 aware; at least 1 column),
/// starting with "..." when something was cut.
std::string tailToFit(const std::string& text, size_t columns);

}  // namespace rasr_cli
