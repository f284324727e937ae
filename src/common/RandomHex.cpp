/*
 * Makes random hex text from OpenSSL's generator, throwing instead of returning anything weaker;
 * zero bytes give empty text.
 */
#include "common/RandomHex.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vessik/speech/hasher.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::string randomHex(size_t bytes) {
    // Keeps the cast to int below, and the doubled hex length, within an int.
    if (bytes > INT_MAX / 2) {
        throw std::runtime_error("randomHex: too many bytes asked for");
    }
    std::vector<unsigned char> buffer(bytes);
    if (bytes > 0 && RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    const std::string hex = Hasher().hexEncode(buffer.data(), bytes);
    // Wipes the raw bytes; the returned hex is the caller's to protect.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return hex;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
