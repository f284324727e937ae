#pragma once
// Owning handles for the OpenSSL objects the emulator makes or loads: each frees its object
// however the scope that holds it is left.

#include <cstdio>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace rasr_emulator {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};

inline void freeX509Chain(STACK_OF(X509) * chain) {
    sk_X509_pop_free(chain, X509_free);
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509ChainPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), freeX509Chain>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

}  // namespace rasr_emulator
