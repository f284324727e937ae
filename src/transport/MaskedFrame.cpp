/*
 * Builds a client frame's header and masked payload separately; both need the same key, or the
 * receiver cannot recover the payload.
 */
#include "transport/MaskedFrame.h"

#include <cstring>

#include <openssl/rand.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::string maskedFrameHeader(websocketpp::frame::opcode::value op, size_t len,
                              const uint8_t key[4]) {
    websocketpp::frame::masking_key_type k;
    // Copied as bytes, so the header carries the key in the order maskInto applies it, whatever
    // the machine's byte order.
    std::memcpy(k.c, key, 4);
    const websocketpp::frame::basic_header h(op, len, true, true, false);
    const websocketpp::frame::extended_header e(len, k.i);
    return websocketpp::frame::prepare_header(h, e);
}

// Eight bytes at a time: the mask repeats every four, so a word holds it twice.
void maskInto(std::string& out, const void* data, size_t len, const uint8_t key[4]) {
    out.resize(len);
    const auto* in = static_cast<const unsigned char*>(data);
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    uint8_t twice[8];
    std::memcpy(twice, key, 4);
    std::memcpy(twice + 4, key, 4);
    uint64_t k;
    std::memcpy(&k, twice, 8);
    size_t i = 0;
    // Ends on a multiple of 8, which keeps key[i % 4] below in phase: 13 bytes take one word, then
    // bytes 8 to 12 use key[0] to key[3] and key[0].
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        w ^= k;
        std::memcpy(o + i, &w, 8);
    }
    for (; i < len; ++i) o[i] = in[i] ^ key[i % 4];
}

bool newMaskingKey(uint8_t key[4]) {
    // On any other result the key must not be used.
    return RAND_bytes(key, 4) == 1;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
