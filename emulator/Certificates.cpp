// Throwaway certificate authority and server certificates, so that clients verify the chain and
// the host name against the emulator exactly as they would against the cloud.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "Emulator.h"
#include "OpenSsl.h"

namespace rasr_emulator {
namespace {

// Takes the oldest queued OpenSSL error, usually the one nearest the cause, and clears the rest so
// that they do not turn up in a later message. With an empty queue only `what` comes back.
std::string opensslError(const std::string& what) {
    const unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return what + (e != 0 ? std::string(": ") + buf : std::string());
}

PkeyPtr newKey() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension builder both certificates: "hash" is computed from the
    // subject's key and "keyid" is read from the issuer. The public key must therefore be set
    // before this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `cn`, signed by `issuerKey` (self-signed when `issuer` is null).
X509Ptr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                 const char* san) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // A set top bit would cost an extra zero byte in DER to keep the number positive; clearing it
    // holds the serial to 16 bytes.
    serial[0] &= 0x7F;
    BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn) return nullptr;
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starts an hour in the past so that a client whose clock runs slightly behind still accepts
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("rasr-emulator"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject key identifier goes in first: for the self-signed CA, "keyid:always" looks it up
    // in this very certificate.
    bool ok = addExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
              addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // san must not be null on this branch; the CA call passes null and never gets here.
        ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExt(cert.get(), signer, NID_subject_alt_name, san);
    }
    if (!ok) return nullptr;
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
    return cert;
}

bool writeCert(const std::string& path, X509* cert) {
    FilePtr f(std::fopen(path.c_str(), "w"));
    return f && PEM_write_X509(f.get(), cert) == 1;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    // Created 0600 from the start so the key is never readable by others, not even briefly.
    std::filesystem::remove(path);
    // fopen asks for 0666 and the mask takes it to 0600, but only for a newly created file, hence
    // the removal before. The mask belongs to the whole process, so it is restored at once.
    const mode_t old = umask(077);
    FilePtr f(std::fopen(path.c_str(), "w"));
    umask(old);
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

// Builds one CA and two leaf certificates under it, for localhost and for a name that does not
// match it. A client that trusts the CA thus refuses the second over its host name, not its chain.
// Keys are new on each call, and a failed write leaves the earlier files in place.
bool makeCertificates(const std::string& dir, std::string* error,
                      const std::vector<std::string>& extraIps) {
    auto fail = [error](const std::string& what) {
        if (error != nullptr) *error = opensslError(what);
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (error != nullptr) *error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    PkeyPtr caKey = newKey(), serverKey = newKey(), otherKey = newKey();
    if (!caKey || !serverKey || !otherKey) return fail("key generation failed");
    X509Ptr ca =
        makeCert(caKey.get(), "rasr-emulator throwaway CA", nullptr, caKey.get(), true, nullptr);
    if (!ca) return fail("CA certificate failed");
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& ip : extraIps) names += ",IP:" + ip;
    X509Ptr server =
        makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false, names.c_str());
    X509Ptr other = makeCert(otherKey.get(), "wrong-host.invalid", ca.get(), caKey.get(), false,
                             "DNS:wrong-host.invalid");
    if (!server || !other) return fail("server certificate failed");
    const std::string base = dir + "/";
    // The server files hold the chain up to the CA so that a client needs only ca.pem.
    auto writeChain = [&](const std::string& path, X509* leaf) {
        // Leaf first, then its issuer: a TLS server loading a chain file takes the first
        // certificate as its own.
        FilePtr f(std::fopen(path.c_str(), "w"));
        return f && PEM_write_X509(f.get(), leaf) == 1 && PEM_write_X509(f.get(), ca.get()) == 1;
    };
    if (!writeCert(base + "ca.pem", ca.get()) || !writeChain(base + "server.pem", server.get()) ||
        !writeKey(base + "server.key", serverKey.get()) ||
        !writeChain(base + "otherhost.pem", other.get()) ||
        !writeKey(base + "otherhost.key", otherKey.get())) {
        return fail("cannot write certificate files in " + dir);
    }
    return true;
}

}  // namespace rasr_emulator
