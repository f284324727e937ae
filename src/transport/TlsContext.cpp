/*
 * Builds a client TLS context that verifies its peer against a given bundle, or against the
 * platform's roots when the path is empty, as on_client_tls_init asks. Verification is switched on
 * before the roots are loaded, and a failure of either step is logged and yields null.
 */
#include "transport/TlsContext.h"

#include <exception>
#include <memory>

#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {

context_ptr on_client_tls_init() {
    RASR_INFO("WebSocketClient begin to Initializing TLS handler {}", "");
    return internal::makeTlsContext(std::string());
}

namespace internal {

context_ptr makeTlsContext(const std::string& caFile) {
    // Despite its name, sslv23 negotiates the protocol version; the options below take SSL 2 and 3
    // out of the range.
    context_ptr ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::sslv23);
    try {
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    } catch (const std::exception& e) {
        RASR_ERROR("WebSocketClient Error in contenxt pointer {}", e.what());
    }

    // A context that cannot verify is never returned: without one the connection is not created.
    asio::error_code ec;
    // This overload reports through ec instead of throwing, so ec must be read before the next
    // call overwrites it.
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) {
        RASR_ERROR("WebSocketClient cannot turn on certificate verification {}", ec.message());
        return nullptr;
    }
    if (caFile.empty()) {
        ctx->set_default_verify_paths(ec);
    } else {
        ctx->load_verify_file(caFile, ec);
    }
    if (ec) {
        RASR_ERROR("WebSocketClient cannot load trusted roots {} {}",
                   caFile.empty() ? std::string("(platform defaults)") : caFile, ec.message());
        return nullptr;
    }
    return ctx;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
