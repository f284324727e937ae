#include "protocol/FailureReason.h"

#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include <rapidjson/document.h>

#include <asio/error.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/transport/asio/base.hpp>
#include <websocketpp/transport/asio/security/base.hpp>
#include <websocketpp/transport/base/connection.hpp>

#include "common/JsonParse.h"
#include "common/SecretMask.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Enough of the service's message to say what it meant; a body is the peer's to fill.
constexpr size_t kShownBytes = 160;

std::string shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    if (text.size() > kShownBytes) out += "...";
    return out;
}

// "error_code" (a string or an integer) and "error_msg" of a JSON refusal body; empty where the
// body is not JSON or lacks them.
void serviceError(const std::string& body, std::string& code, std::string& message) {
    rapidjson::Document doc;
    if (!parseJson(doc, body) || !doc.IsObject()) return;
    const auto c = doc.FindMember("error_code");
    if (c != doc.MemberEnd() && c->value.IsString()) {
        code.assign(c->value.GetString(), c->value.GetStringLength());
    } else if (c != doc.MemberEnd() && c->value.IsInt64()) {
        code = std::to_string(c->value.GetInt64());
    }
    const auto m = doc.FindMember("error_msg");
    if (m != doc.MemberEnd() && m->value.IsString()) {
        message.assign(m->value.GetString(), m->value.GetStringLength());
    }
}

RAsrFailure refused(const FailureFacts& facts) {
    RAsrFailure f;
    f.kind = RAsrFailure::HttpRefused;
    f.httpStatus = facts.httpStatus;
    std::string message;
    serviceError(facts.body, f.serviceErrorCode, message);
    // Masked before the cut: a cut through an echoed credential would leave its start shown.
    f.serviceErrorCode = shown(maskSecrets(f.serviceErrorCode, facts.secrets));
    message = maskSecrets(message, facts.secrets);
    f.text = "refused with HTTP status " + std::to_string(facts.httpStatus);
    if (!f.serviceErrorCode.empty()) {
        f.text += " (" + f.serviceErrorCode + (message.empty() ? "" : ": " + shown(message)) + ")";
    }
    return f;
}

RAsrFailure of(RAsrFailure::Kind kind, std::string text) {
    RAsrFailure f;
    f.kind = kind;
    f.text = std::move(text);
    return f;
}

RAsrFailure tlsFailure(const FailureFacts& facts) {
    if (facts.verifyResult == X509_V_OK) {
        return of(RAsrFailure::Tls, "TLS handshake failed");
    }
    const std::string why = facts.verifyReason.empty()
                                ? "verification error " + std::to_string(facts.verifyResult)
                                : facts.verifyReason;
    return of(RAsrFailure::TlsVerification, "TLS verification failed: " + shown(why));
}

// Categories are told apart by name: each is a static of an inline function, so a program that
// links this library and makes its own codes may hold another instance of the same category.
bool in(const std::error_code& ec, const char* category) {
    return std::strcmp(ec.category().name(), category) == 0;
}

// asio's codes, passed through by websocketpp: the resolver's, and the socket's errno values.
RAsrFailure fromAsio(const std::error_code& ec) {
    if (in(ec, "asio.netdb") || in(ec, "asio.addrinfo")) {
        return of(RAsrFailure::NameNotResolved, "host name not resolved (" + ec.message() + ")");
    }
    if (in(ec, "asio.misc") && ec.value() == asio::error::eof) {
        return of(RAsrFailure::Reset, "the peer closed the connection during the handshake");
    }
    if (in(ec, "asio.ssl") || in(ec, "asio.ssl.stream")) {
        return of(RAsrFailure::Tls, "TLS error (" + ec.message() + ")");
    }
    if (in(ec, "asio.system") || in(ec, "system") || in(ec, "generic")) {
        switch (ec.value()) {
            case ECONNREFUSED:
                return of(RAsrFailure::ConnectionRefused, "connection refused");
            case ECONNRESET:
            case EPIPE:
            case ECONNABORTED:
                return of(RAsrFailure::Reset, "connection reset by the peer");
            case ETIMEDOUT:
                return of(RAsrFailure::TimedOut, "timed out connecting");
            case ENETUNREACH:
            case EHOSTUNREACH:
                return of(RAsrFailure::Unreachable, "host unreachable (" + ec.message() + ")");
            default:
                break;
        }
    }
    return of(RAsrFailure::Unknown, ec ? ec.message() : std::string("the connection failed"));
}

RAsrFailure fromWebsocketpp(const FailureFacts& facts) {
    namespace socket_error = websocketpp::transport::asio::socket::error;
    namespace asio_error = websocketpp::transport::asio::error;
    namespace transport_error = websocketpp::transport::error;
    const std::error_code& ec = facts.error;
    const int v = ec.value();
    if (in(ec, "websocketpp.transport.asio.socket")) {
        if (v == socket_error::tls_handshake_timeout) {
            return of(RAsrFailure::TimedOut, "timed out in the TLS handshake");
        }
        if (v == socket_error::tls_handshake_failed) return tlsFailure(facts);
    } else if (in(ec, "websocketpp.transport.asio")) {
        // websocketpp reads the answer's lines into a buffer of 512 bytes and gives up on a
        // longer one (a huge reason phrase) with no more than this generic code.
        if (v == asio_error::general && facts.inProxyLeg) {
            return of(RAsrFailure::ProxyRefused,
                      "the proxy's answer to CONNECT has a line too long to read");
        }
        if (v == asio_error::proxy_failed) {
            RAsrFailure f = of(RAsrFailure::ProxyRefused, "the proxy refused the tunnel");
            f.httpStatus = facts.proxyStatus;
            if (f.httpStatus != 0) f.text += " with HTTP status " + std::to_string(f.httpStatus);
            return f;
        }
    } else if (in(ec, "websocketpp.transport")) {
        if (v == transport_error::timeout) return of(RAsrFailure::TimedOut, "timed out connecting");
        if (v == transport_error::eof) {
            return of(RAsrFailure::Reset, "the peer closed the connection during the handshake");
        }
        if (v == transport_error::tls_error || v == transport_error::tls_short_read) {
            return tlsFailure(facts);
        }
    } else if (in(ec, "websocketpp")) {
        if (v == websocketpp::error::open_handshake_timeout) {
            return of(RAsrFailure::TimedOut, "timed out in the opening handshake");
        }
    } else {
        return fromAsio(ec);
    }
    return of(RAsrFailure::Unknown, ec.message());
}

// The CONNECT exchange that did not give a status: websocketpp gives up reading an answer that
// fills the buffer (ProxyLeg.h) with "Element not found".
RAsrFailure proxyBroke(const FailureFacts& facts) {
    const std::string& why = facts.proxyFault;
    if (why.find("Element not found") != std::string::npos) {
        return of(RAsrFailure::ProxyRefused, "the proxy's answer to CONNECT is too long");
    }
    if (why.find("End of file") != std::string::npos) {
        return of(RAsrFailure::ProxyRefused,
                  "the proxy closed the connection before it answered CONNECT");
    }
    return of(RAsrFailure::ProxyRefused,
              "the proxy's answer to CONNECT could not be read (" + shown(why) + ")");
}

RAsrFailure threw(const FailureFacts& facts) {
    if (facts.thrownInProxyLeg) {
        return of(RAsrFailure::ProxyRefused,
                  "the proxy's answer to CONNECT is not HTTP (" + shown(facts.thrown) + ")");
    }
    return of(RAsrFailure::Unknown, "the transport failed (" + shown(facts.thrown) + ")");
}

}  // namespace

RAsrFailure classifyFailure(const FailureFacts& facts) {
    // A proxy's refusal and a refused upgrade both leave a status behind; the status says more
    // than the error code that came with it.
    RAsrFailure f;
    if (!facts.thrown.empty()) {
        f = threw(facts);
    } else if (facts.proxyStatus == 0 && !facts.proxyFault.empty()) {
        f = proxyBroke(facts);
    } else if (facts.proxyStatus == 0 && facts.httpStatus != 0 && facts.httpStatus != 101) {
        f = refused(facts);
    } else if (facts.verifyResult != X509_V_OK) {
        f = tlsFailure(facts);
    } else {
        f = fromWebsocketpp(facts);
    }
    f.text = maskSecrets(f.text, facts.secrets);
    f.serviceErrorCode = maskSecrets(f.serviceErrorCode, facts.secrets);
    return f;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
