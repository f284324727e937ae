#pragma once

/// @file
/// String helpers of the SDK's API.

#include <cstddef>
#include <string>
#include <vector>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// Text helpers for HTTP header lines. Only spaces, CR and LF count as padding; tabs and other
/// white space are kept.
class VESSIK_SPEECH_API StringUtil {
  public:
    /// Trims `s` in place and returns it: spaces first, then LF, then CR and LF, from both ends.
    /// A space directly before a final CR LF therefore survives (" abc \r\n" gives "abc ").
    static std::string& trimString(std::string& s);

    /// Splits at the first `c` only: the text before it as it is, then the rest trimmed (an empty
    /// string when `c` is the last character). Without `c`: the whole source, trimmed.
    static void splitString(const std::string& srcStr, char c, std::vector<std::string>& result);

    /// Splits at every occurrence of `splitStr`, trimming each piece; a separator at the very end
    /// adds no empty piece. Without an occurrence, or with an empty `splitStr`, the whole source
    /// trimmed is the only piece.
    static void splitString(const std::string& srcStr, const std::string& splitStr,
                            std::vector<std::string>& result);

    /// How much of a value from outside a log line or an error text shows.
    static constexpr size_t kMessageValueBytes = 200;

    /// `text` as a log line or an error text shows it: whole up to kMessageValueBytes bytes;
    /// longer, its first kMessageValueBytes bytes, "..." and the full length, as in
    /// "abc... (123456 bytes)", so that a hostile or broken peer cannot flood the log.
    static std::string cutForMessage(const std::string& text);

    /// The same for a value of which only the start is at hand: `start` holds its first bytes
    /// (at least kMessageValueBytes of them when there are more), `fullLength` is its length.
    static std::string cutForMessage(const std::string& start, size_t fullLength);

  private:
    StringUtil();
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
