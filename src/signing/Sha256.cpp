/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's EVP interface. Both end in hashInto, which
 * hashes one or two pieces in a single run on the calling thread's context. Neither function
 * returns a status: when an OpenSSL call fails, the output is 32 zero bytes.
 */
#include "signing/Sha256.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {
constexpr size_t kBlockLength = 64;

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* algorithm() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md.get();
}

// One reusable context per thread: signing may run on many threads at once.
EVP_MD_CTX* threadContext() {
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    return ctx.get();
}

// The init call starts the context afresh, so nothing from an earlier hash, finished or failed,
// gets into this one.
bool hashInto(EVP_MD_CTX* ctx, const void* a, size_t aLen, const void* b, size_t bLen,
              unsigned char* out) {
    unsigned int len = 0;
    return ctx != nullptr && EVP_DigestInit_ex(ctx, algorithm(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx, a, aLen) == 1 &&
           (bLen == 0 || EVP_DigestUpdate(ctx, b, bLen) == 1) &&
           EVP_DigestFinal_ex(ctx, out, &len) == 1;
}
}  // namespace

void sha256(const void* data, size_t len, unsigned char* out) {
    if (!hashInto(threadContext(), data, len, nullptr, 0, out)) {
        std::memset(out, 0, kSha256Length);
    }
}

void hmacSha256(const void* key, size_t keyLen, const void* message, size_t messageLen,
                unsigned char* out) {
    unsigned char block[kBlockLength] = {};
    // HMAC wants a key of exactly one block. A 70-byte key becomes its 32-byte digest and 32
    // zeros; a 20-byte key is followed by 44 zeros, left from the initialiser.
    if (keyLen > kBlockLength) {
        sha256(key, keyLen, block);
    } else if (keyLen > 0) {
        std::memcpy(block, key, keyLen);
    }
    unsigned char pad[kBlockLength];
    unsigned char inner[kSha256Length];
    // One context serves both passes, since the inner hash is finished before the outer one
    // starts.
    EVP_MD_CTX* ctx = threadContext();

    for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x36;
    bool ok = hashInto(ctx, pad, kBlockLength, message, messageLen, inner);
    for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && hashInto(ctx, pad, kBlockLength, inner, kSha256Length, out);
    if (!ok) {
        std::memset(out, 0, kSha256Length);
    }
    // These buffers derive from the key. A plain memset just before they go out of scope could be
    // optimised away.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

void lowerHex(const unsigned char* data, size_t len, char* out) {
    static const char digits[] = "0123456789abcdef";
    // High half first: the byte 0xA7 becomes "a7".
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
