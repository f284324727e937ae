#pragma once

// Internal: the one way JSON from outside the process is parsed, by the library, the emulator and
// the tools alike. Iterative parsing accepts the same documents as RapidJSON's default settings
// but keeps its own stack on the heap, so a peer that nests 200,000 arrays cannot overflow the
// thread's stack. Header-only so that programs linking the library need no exported symbol.

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Parses `size` bytes at `data` (NUL bytes included) into `doc`; true when it is one JSON value.
inline bool parseJson(rapidjson::Document& doc, const char* data, size_t size) {
    doc.Parse<rapidjson::kParseIterativeFlag>(data, size);
    return !doc.HasParseError();
}

inline bool parseJson(rapidjson::Document& doc, const std::string& text) {
    return parseJson(doc, text.data(), text.size());
}

/// Parses up to the first NUL byte, for readers whose callers have always had C-string semantics.
inline bool parseJsonCString(rapidjson::Document& doc, const char* text) {
    doc.Parse<rapidjson::kParseIterativeFlag>(text);
    return !doc.HasParseError();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
