/*
 * Offers the internal hash functions to callers that hold strings and raw buffers.
 */
#include <vessik/speech/hasher.h>

#include "signing/Sha256.h"

namespace internal = com::vessik::speech::internal;

const std::string Hasher::hexEncode(unsigned char* md, size_t length) {
    std::string out(2 * length, '\0');
    internal::lowerHex(md, length, &out[0]);
    return out;
}

int Hasher::hashSHA256(std::string str, unsigned char* hash) {
    // `hash` must have room for 32 bytes.
    internal::sha256(str.data(), str.length(), hash);
    return 32;
}

unsigned char* Hasher::hmac(void* key, unsigned int keyLength, std::string data) {
    // The caller owns this array and must free it with delete[].
    unsigned char* out = new unsigned char[32]();
    internal::hmacSha256(key, keyLength, data.data(), data.size(), out);
    return out;
}
