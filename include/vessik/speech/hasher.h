#pragma once

/// @file
/// SHA-256, HMAC-SHA256 and hex text for the request signing.

#include <cstddef>
#include <string>

#include <vessik/speech/Export.h>

/// SHA-256, HMAC-SHA256 and lower-case hex text, as the signing scheme needs them. Stateless.
class VESSIK_SPEECH_API Hasher {
  public:
    Hasher() {}

    /// Two lower-case hex digits per byte; empty for a length of 0.
    const std::string hexEncode(unsigned char* md, size_t length);

    /// Writes the 32-byte SHA-256 digest of all of `str` (zero bytes included) to `hash`;
    /// returns 32.
    int hashSHA256(std::string str, unsigned char* hash);

    /// HMAC-SHA256 of all of `data` (zero bytes included), keyed with `keyLength` bytes at `key`.
    /// Returns a new 32-byte array that the caller releases with delete[].
    unsigned char* hmac(void* key, unsigned int keyLength, std::string data);
};
