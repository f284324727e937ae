#include <vessik/speech/hasher.h>

#include "Sha256.h"

const std::string Hasher::hexEncode(unsigned char* md, size_t length) {
    std::string out(2 * length, '\0');
    sha256::hex(md, length, &out[0]);
    return out;
}

int Hasher::hashSHA256(std::string str, unsigned char* hash) {
    sha256::digest(str.data(), str.length(), hash);
    return 32;
}

unsigned char* Hasher::hmac(void* key, unsigned int keyLength, std::string data) {
    unsigned char* out = new unsigned char[32]();
    sha256::hmac(key, keyLength, data.data(), data.size(), out);
    return out;
}
