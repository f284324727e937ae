/*
 * Loads the certificates for the server's TLS side and swaps one in per connection. load() builds
 * the shared context from the main certificate and key, then reads the optional second set;
 * serveWrongHost() later puts that set on a single SSL object, leaving the context as it is.
 */
#include "ServerTls.h"

#include <exception>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

#include "Emulator.h"

namespace rasr_emulator {

namespace {

std::shared_ptr<asio::ssl::context> serverContext(const Config& config) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    tls->use_certificate_chain_file(config.certFile);
    tls->use_private_key_file(config.keyFile, asio::ssl::context::pem);
    return tls;
}

}  // namespace

std::string ServerTls::load(const Config& config) {
    // Cleared first, so a load that fails early leaves nothing of the previous configuration in
    // this object.
    mContext.reset();
    mOtherCert.reset();
    mOtherKey.reset();
    mOtherChain.reset();
    if (config.certFile.empty() || config.keyFile.empty()) {
        return "a server certificate and key are required";
    }
    try {
        mContext = serverContext(config);
    } catch (const std::exception& e) {
        return "cannot load the server certificate or key: " + std::string(e.what());
    }
    if (config.wrongHostCertFile.empty()) return std::string();
    // The leaf first, then whatever chain follows it in the file.
    if (FilePtr f{std::fopen(config.wrongHostCertFile.c_str(), "r")}) {
        mOtherCert.reset(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
        mOtherChain.reset(sk_X509_new_null());
        // A null read ends the loop, as at the end of the file. A successful push hands the
        // certificate to the chain; a failed one leaves it to be freed here.
        while (X509* extra = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
            if (sk_X509_push(mOtherChain.get(), extra) == 0) X509_free(extra);
        }
    }
    if (FilePtr k{std::fopen(config.wrongHostKeyFile.c_str(), "r")}) {
        mOtherKey.reset(PEM_read_PrivateKey(k.get(), nullptr, nullptr, nullptr));
    }
    if (!mOtherCert || !mOtherKey) return "cannot load the wrong-host certificate or key";
    return std::string();
}

bool ServerTls::serveWrongHost(SSL* ssl) const {
    if (!mOtherCert) return false;
    // The connection takes its own references: these stay ours.
    SSL_use_cert_and_key(ssl, mOtherCert.get(), mOtherKey.get(), mOtherChain.get(), 1);
    return true;
}

}  // namespace rasr_emulator
