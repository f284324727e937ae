#include <vessik/speech/hasher.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
}  // namespace

const std::string Hasher::hexEncode(unsigned char* md, size_t length) {
    if (length == 0) {
        return std::string();
    }
    std::unique_ptr<char[]> buf(new char[2 * length + 1]);
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(buf.get() + 2 * i, 3, "%02x", md[i]);
    }
    return std::string(buf.get(), 2 * length);
}

int Hasher::hashSHA256(std::string str, unsigned char* hash) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), str.data(), str.length());
    EVP_DigestFinal_ex(ctx.get(), hash, &len);
    return 32;
}

unsigned char* Hasher::hmac(void* key, unsigned int keyLength, std::string data) {
    // Zeroed so that a failed HMAC hands back defined bytes rather than heap garbage.
    unsigned char* out = new unsigned char[32]();
    // The message ends at its first zero byte, as a C string would.
    const size_t msgLen = std::strlen(data.c_str());
    unsigned int outLen = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(keyLength),
         reinterpret_cast<const unsigned char*>(data.c_str()), msgLen, out, &outLen);
    return out;
}
