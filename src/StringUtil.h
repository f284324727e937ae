#pragma once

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

  private:
    StringUtil();
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
