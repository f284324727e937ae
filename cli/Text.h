#pragma once

// Text as rasr shows it: filtered for a terminal, made valid UTF-8, cut for a message, fitted to
// a line. Pure functions over bytes, free of the library, so that the audio reader (which names
// its input in messages) and the tools built on it need nothing else.

#include <cstddef>
#include <string>

namespace rasr_cli {

/// `text` as it may go to a terminal: every control (C0, DEL, C1 such as U+009B, and the
/// bidirectional overrides and isolates such as U+202E) and every byte that is not part of valid
/// UTF-8 becomes a space. The one filter for whatever rasr prints from outside (the service's
/// texts, a token, names the user gave), so that none of it can drive the terminal.
std::string printable(const std::string& text);

/// `text` with every byte that is not part of valid shortest-form UTF-8 (overlong forms and
/// surrogates included) replaced by U+FFFD; everything else as it is.
std::string validUtf8(const std::string& text);

/// `value` for a message: as it is when it has at most `limit` bytes, else its first `limit`
/// bytes (never cut inside a UTF-8 sequence), "..." and its length, e.g. "abc... (102400 bytes)".
std::string shortened(const std::string& value, size_t limit = 64);

/// The limit for file names and URLs in messages: longer than an id may be, still bounded.
constexpr size_t kPathLimit = 256;

/// The last part of `text` that fits in `columns` display cells (UTF-8 aware; at least 1 column),
/// starting with "..." when something was cut.
std::string tailToFit(const std::string& text, size_t columns);

}  // namespace rasr_cli
