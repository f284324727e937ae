#pragma once
// The server's side of TLS: the certificate chain and key every connection is served with, and
// the certificate for another host name that the wrong-host fault serves instead.

#include <memory>
#include <string>

#include <openssl/types.h>

#include "OpenSsl.h"

namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio

namespace rasr_emulator {

struct Config;

class ServerTls {
  public:
    // Loads the files `config` names (the wrong-host ones when named); empty on success, else
    // what could not be loaded. Replaces whatever an earlier call loaded.
    std::string load(const Config& config);

    // For every connection, until the wrong-host fault says otherwise.
    const std::shared_ptr<asio::ssl::context>& context() const { return mContext; }
    // Serves the wrong-host certificate on `ssl` instead; false when none was loaded.
    bool serveWrongHost(SSL* ssl) const;

  private:
    std::shared_ptr<asio::ssl::context> mContext;
    X509Ptr mOtherCert;
    PkeyPtr mOtherKey;
    X509ChainPtr mOtherChain;
};

}  // namespace rasr_emulator
