#pragma once

// Internal: the one way JSON text is written, by the library and the tools alike: RapidJSON's
// writer, so that every escape the project puts out follows one set of rules. Header-only, like
// JsonParse.h, so that programs linking the library need no exported symbol.
//
// What the writer does with a string's bytes (RapidJSON 1.1, UTF-8 in and out, no validation):
// '"' and '\' get a backslash; the control bytes 0x00 to 0x1F become \b \t \n \f \r or \u00XX
// (upper-case hex digits); everything else, 0x7F and every byte of 0x80 and above included,
// passes unchanged, valid UTF-8 or not, since the library converts no encoding.

#include <cstddef>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// `value` as the content of a JSON string, without the enclosing quotes.
inline std::string jsonEscaped(const std::string& value) {
    // The writer measures a string in 32 bits; longer values go through it in pieces. The writer
    // escapes byte by byte, so a piece may end anywhere.
    constexpr size_t kPiece = size_t(1) << 30;
    std::string out;
    out.reserve(value.size() + 2);
    size_t at = 0;
    do {
        const size_t n = value.size() - at < kPiece ? value.size() - at : kPiece;
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.String(value.data() + at, static_cast<rapidjson::SizeType>(n));
        // The writer puts out one quoted string: keep what stands between the quotes.
        out.append(buffer.GetString() + 1, buffer.GetSize() - 2);
        at += n;
    } while (at < value.size());
    return out;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
