#pragma once

// Internal to the transport: a client's data frame, framed and masked on the writer's thread in
// the one pass that copies the caller's bytes, so that the loop only has to write it out.
// websocketpp would copy a message a second time to mask it, on the loop.

#include <cstddef>
#include <cstdint>
#include <string>

#include <vessik/speech/Export.h>
#include <websocketpp/frame.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// A frame header (FIN set, not compressed, masked with `key`) for `len` payload bytes.
VESSIK_SPEECH_API std::string maskedFrameHeader(websocketpp::frame::opcode::value op, size_t len,
                                                const uint8_t key[4]);
/// `out` becomes `data` masked with `key` (RFC 6455 5.3: byte i is XORed with key[i % 4]).
VESSIK_SPEECH_API void maskInto(std::string& out, const void* data, size_t len,
                                const uint8_t key[4]);
/// Four unpredictable bytes for a frame's masking key, as RFC 6455 asks of a client: from the
/// TLS library's generator, which is reseeded in a forked child. False if it fails.
VESSIK_SPEECH_API bool newMaskingKey(uint8_t key[4]);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
