#pragma once

// Internal: SHA-256 and HMAC-SHA256 over raw bytes with a digest implementation fetched once per
// process. OpenSSL 3 otherwise looks the algorithm up again on every EVP_sha256()/HMAC() call,
// which costs more than hashing a handshake's canonical request.

#include <cstddef>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

constexpr size_t kSha256Length = 32;

/// out receives the 32-byte digest of `len` bytes at `data`.
void sha256(const void* data, size_t len, unsigned char* out);

/// out receives HMAC-SHA256(key, message) (RFC 2104); key material is wiped from the stack.
void hmacSha256(const void* key, size_t keyLen, const void* message, size_t messageLen,
                unsigned char* out);

/// Two lower-case hex digits per byte into `out` (2 * len characters, no terminator).
void lowerHex(const unsigned char* data, size_t len, char* out);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
