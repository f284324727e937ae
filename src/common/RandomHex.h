#pragma once

// Internal: unpredictable hex text for secrets that tools and tests make up (passwords, keys,
// tokens). Exported only so that the emulator, the tools and the tests linking the shared library
// share this one source of them.

#include <cstddef>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// `bytes` bytes from OpenSSL's random generator as lower-case hex (2 * `bytes` characters).
/// Throws std::runtime_error when the generator fails: a predictable secret is never returned.
VESSIK_SPEECH_API std::string randomHex(size_t bytes);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
