#include "protocol/ConnectionFailure.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "protocol/FailureReason.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// The credentials the handshake carried, so that no echo of them reaches the reason.
std::vector<std::string> handshakeSecrets(const WebSocketClient::client::connection_ptr& con) {
    const std::string authorization = con->get_request_header("Authorization");
    const size_t signature = authorization.find("Signature=");
    return {con->get_request_header("X-Auth-Token"), authorization,
            signature == std::string::npos ? std::string() : authorization.substr(signature + 10)};
}

}  // namespace

RAsrFailure failureOf(const WebSocketClient::client::connection_ptr& con, FailureFacts facts) {
    facts.error = con->get_ec();
    facts.httpStatus = static_cast<int>(con->get_response_code());
    if (facts.httpStatus != 0 && facts.httpStatus != 101) {
        facts.body = con->get_response().get_body();
    }
    // The socket exists from the connection's creation; before a TLS handshake its result is
    // X509_V_OK.
    SSL* ssl = con->get_socket().native_handle();
    if (ssl != nullptr) {
        facts.verifyResult = SSL_get_verify_result(ssl);
        if (facts.verifyResult != X509_V_OK) {
            facts.verifyReason = X509_verify_cert_error_string(facts.verifyResult);
        }
    }
    facts.secrets = handshakeSecrets(con);
    return classifyFailure(facts);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
