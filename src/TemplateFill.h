#pragma once

// Internal: the fixed JSON templates of the wire protocol (the recognition settings, the identity
// request) are filled here, in one pass over the template. An inserted value is never searched
// again, so a value that holds another placeholder's name goes in as it is.

#include <cstddef>
#include <string>

namespace com {
namespace vessik {
namespace speech {
namespace templatefill {

struct Slot {
    const char* placeholder;  // replaced at its first occurrence in the template
    std::string value;        // inserted exactly as given
};

std::string fill(const std::string& tmpl, const Slot* slots, size_t count);

/// `value` as the content of a JSON string: quotes, backslashes and control bytes escaped; bytes
/// of 0x80 and above pass unchanged, since the library converts no encoding.
std::string jsonEscaped(const std::string& value);

}  // namespace templatefill
}  // namespace speech
}  // namespace vessik
}  // namespace com
