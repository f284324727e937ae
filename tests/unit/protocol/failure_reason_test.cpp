// Why a connection failed, read from the facts the transport collects: one case per way of
// failing, each with the kind, the status, the service's code and the text the application
// gets. The same cases against real peers are in integration/fail_reasons_test.cpp.

#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <asio/error.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/transport/asio/base.hpp>
#include <websocketpp/transport/asio/security/base.hpp>
#include <websocketpp/transport/base/connection.hpp>

#include "protocol/FailureReason.h"

namespace {

using com::vessik::speech::RAsrFailure;
using com::vessik::speech::internal::classifyFailure;
using com::vessik::speech::internal::FailureFacts;

// Feeds hand-made FailureFacts to classifyFailure and compares the RAsrFailure that comes back, so
// no connection is needed. Small builders fill in the facts of one way of failing each, and a
// table pairs them with the expected kind, status, code and text. Two further tests take the
// refusal path with awkward bodies: one that is very long and has line breaks, and one that echoes
// the token near the point where the message is cut. This token is both put into the input and
// listed among the secrets, so its masking can be checked.
const std::string kToken = "tok-0123456789-secret";

// An HTTP answer other than the upgrade: the error code says "rejected", and the details have to
// come from the status and the body. The token is listed as a secret because a service may echo it
// in its message.
FailureFacts refusal(int status, const std::string& body) {
    FailureFacts f;
    f.error = websocketpp::error::make_error_code(websocketpp::error::rejected);
    f.httpStatus = status;
    f.body = body;
    f.secrets = {kToken, ""};
    return f;
}

// Facts with an error code and nothing else, which leaves the classifier only the code to go by.
// The TLS, proxy and exception builders start from it.
FailureFacts error(std::error_code ec) {
    FailureFacts f;
    f.error = ec;
    return f;
}

// The error code is the same for each failed handshake; verifyResult tells a rejected certificate
// from another TLS fault. X509_V_OK gives Tls, another value TlsVerification.
FailureFacts tls(long verifyResult, const std::string& reason) {
    FailureFacts f = error(websocketpp::transport::asio::socket::make_error_code(
        websocketpp::transport::asio::socket::error::tls_handshake_failed));
    f.verifyResult = verifyResult;
    f.verifyReason = reason;
    return f;
}

// The proxy did answer CONNECT, but with a refusing status. That status ends up in the same
// httpStatus field as one from the service; the kind tells them apart.
FailureFacts proxy(int status) {
    FailureFacts f = error(websocketpp::transport::asio::error::make_error_code(
        websocketpp::transport::asio::error::proxy_failed));
    f.proxyStatus = status;
    return f;
}

// The CONNECT exchange broke off (websocketpp then fails with "Underlying Transport Error").
FailureFacts proxyBroke(const std::string& fault) {
    FailureFacts f = error(websocketpp::transport::asio::error::make_error_code(
        websocketpp::transport::asio::error::pass_through));
    // pass_through says nothing about the cause, so the text of the fault decides between an
    // answer that is too long, one that broke off and one that could not be read.
    f.proxyFault = fault;
    return f;
}

// An exception caught by the transport. Its general error code fits many causes, so inProxyLeg
// decides: true means the proxy's answer was not HTTP, false gives Unknown. The token is listed
// because the exception's text is shown and may contain it.
FailureFacts threw(const std::string& what, bool inProxyLeg) {
    FailureFacts f = error(websocketpp::error::make_error_code(websocketpp::error::general));
    f.thrown = what;
    f.thrownInProxyLeg = inProxyLeg;
    f.secrets = {kToken};
    return f;
}

TEST(FailureReason, EachWayOfFailingHasItsKindAndText) {
    // One row: the facts to classify and the four fields expected from them. Status 0 and an empty
    // code mean that the failure has none.
    struct Case {
        const char* name;
        FailureFacts facts;
        RAsrFailure::Kind kind;
        int status;
        std::string code;
        std::string text;
    };
    // Rows that look alike differ in one fact. A numeric error_code of 500 comes out as the string
    // "500"; a body that is not JSON leaves just the status; a verification without reason text
    // falls back to its number, 62 for the host name mismatch. Control bytes in an exception's
    // text turn into spaces one by one, so "\r\n" gives two. Masking applies to the code as well
    // as to the message.
    const Case cases[] = {
        {"refusal with the service's error, echoing the token",
         refusal(401, R"({"error_code":"APIG.0301","error_msg":"token )" + kToken + R"( bad"})"),
         RAsrFailure::HttpRefused, 401, "APIG.0301",
         "refused with HTTP status 401 (APIG.0301: token *** bad)"},
        {"refusal with a numeric code and no message", refusal(500, R"({"error_code":500})"),
         RAsrFailure::HttpRefused, 500, "500", "refused with HTTP status 500 (500)"},
        {"refusal with a body that is not JSON", refusal(404, "<html>Not Found</html>"),
         RAsrFailure::HttpRefused, 404, "", "refused with HTTP status 404"},
        {"refusal whose code is the token", refusal(403, R"({"error_code":")" + kToken + "\"}"),
         RAsrFailure::HttpRefused, 403, "***", "refused with HTTP status 403 (***)"},
        {"untrusted chain",
         tls(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
             "unable to get local issuer certificate"),
         RAsrFailure::TlsVerification, 0, "",
         "TLS verification failed: unable to get local issuer certificate"},
        {"name mismatch", tls(X509_V_ERR_HOSTNAME_MISMATCH, ""), RAsrFailure::TlsVerification, 0,
         "", "TLS verification failed: verification error 62"},
        {"handshake failed after verification", tls(X509_V_OK, ""), RAsrFailure::Tls, 0, "",
         "TLS handshake failed"},
        {"unresolved name", error(asio::error::host_not_found), RAsrFailure::NameNotResolved, 0, "",
         "host name not resolved (" + std::error_code(asio::error::host_not_found).message() + ")"},
        {"refused port", error(std::error_code(ECONNREFUSED, std::system_category())),
         RAsrFailure::ConnectionRefused, 0, "", "connection refused"},
        {"reset", error(std::error_code(ECONNRESET, std::system_category())), RAsrFailure::Reset, 0,
         "", "connection reset by the peer"},
        {"end of stream in the handshake", error(asio::error::eof), RAsrFailure::Reset, 0, "",
         "the peer closed the connection during the handshake"},
        {"opening handshake timed out",
         error(websocketpp::error::make_error_code(websocketpp::error::open_handshake_timeout)),
         RAsrFailure::TimedOut, 0, "", "timed out in the opening handshake"},
        {"connect timed out",
         error(websocketpp::transport::error::make_error_code(
             websocketpp::transport::error::timeout)),
         RAsrFailure::TimedOut, 0, "", "timed out connecting"},
        {"proxy refused", proxy(407), RAsrFailure::ProxyRefused, 407, "",
         "the proxy refused the tunnel with HTTP status 407"},
        {"proxy's answer too long", proxyBroke("handle_proxy_read error: Element not found"),
         RAsrFailure::ProxyRefused, 0, "", "the proxy's answer to CONNECT is too long"},
        {"proxy closed mid-answer", proxyBroke("handle_proxy_read error: End of file"),
         RAsrFailure::ProxyRefused, 0, "",
         "the proxy closed the connection before it answered CONNECT"},
        {"proxy exchange broke otherwise", proxyBroke("handle_proxy_write error: Broken pipe"),
         RAsrFailure::ProxyRefused, 0, "",
         "the proxy's answer to CONNECT could not be read (handle_proxy_write error: Broken "
         "pipe)"},
        {"proxy's answer not HTTP", threw("Invalid response line\r\nX", true),
         RAsrFailure::ProxyRefused, 0, "",
         "the proxy's answer to CONNECT is not HTTP (Invalid response line  X)"},
        {"a handler threw, naming the token", threw("bad " + kToken, false), RAsrFailure::Unknown,
         0, "", "the transport failed (bad ***)"},
        {"something else", error(std::make_error_code(std::errc::no_buffer_space)),
         RAsrFailure::Unknown, 0, "", std::make_error_code(std::errc::no_buffer_space).message()},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failed check, as the line number is the same for the whole
        // table.
        SCOPED_TRACE(c.name);
        const RAsrFailure f = classifyFailure(c.facts);
        // EXPECT and not ASSERT, so one wrong field hides neither the other fields nor the later
        // rows.
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.httpStatus, c.status);
        EXPECT_EQ(f.serviceErrorCode, c.code);
        EXPECT_EQ(f.text, c.text);
    }
}

// A body is the peer's: its message is cut to a line, and control bytes cannot forge another.
TEST(FailureReason, TheServiceMessageIsBoundedToOneLine) {
    // The doubled backslashes put the two characters \n and \r into the JSON text; the parser
    // turns them into real control bytes, which is how a peer would send them inside a valid
    // string.
    const RAsrFailure f = classifyFailure(refusal(401, R"({"error_code":"E","error_msg":")" +
                                                           std::string("first\\nsecond\\r") +
                                                           std::string(10000, 'x') + "\"}"));
    EXPECT_EQ(f.text.find('\n'), std::string::npos);
    EXPECT_EQ(f.text.find('\r'), std::string::npos);
    // The message alone has more than 10000 bytes, so staying below 300 shows that it was cut.
    EXPECT_LT(f.text.size(), 300u);
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    // The line break between "first" and "second" has become one space.
    EXPECT_EQ(f.text.rfind("refused with HTTP status 401 (E: first second ", 0), 0u) << f.text;
}

// No fragment of kToken this long may show; shorter ones occur in ordinary words.
bool showsPartOf(const std::string& text, const std::string& secret, size_t fragment = 5) {
    // Slides a window over the secret. The 21 bytes of kToken give 17 windows of five, from
    // "tok-0" to "ecret". Adding fragment to i avoids a subtraction that would wrap around for a
    // secret shorter than the window; such a secret gives false.
    for (size_t i = 0; i + fragment <= secret.size(); ++i) {
        if (text.find(secret.substr(i, fragment)) != std::string::npos) return true;
    }
    return false;
}

// An echoed token anywhere around the point where the message is cut: no part of it shows,
// and the mask does where the token began before the cut.
TEST(FailureReason, AnEchoedTokenIsMaskedBeforeTheMessageIsCut) {
    // The message is cut at 160 bytes; the token starts `at` bytes in.
    for (const size_t at : {0u, 120u, 139u, 150u, 157u, 159u, 160u, 161u, 200u}) {
        SCOPED_TRACE(at);
        // At 120 the whole token lies before the cut, at 139 it ends exactly there (139 + 21 =
        // 160), at 150 ten of its bytes lie before it and at 159 one. From 160 on it starts at or
        // behind the cut.
        const std::string message = std::string(at, 'x') + kToken + " expired";
        const RAsrFailure f = classifyFailure(
            refusal(401, R"({"error_code":"RASR.0401","error_msg":")" + message + "\"}"));
        // Cutting first would leave a piece such as "tok-012345" at 150, which no longer equals
        // the secret and would slip past the mask.
        EXPECT_FALSE(showsPartOf(f.text, kToken)) << f.text;
        EXPECT_EQ(f.text.rfind("refused with HTTP status 401 (RASR.0401: ", 0), 0u) << f.text;
        if (at < 160) {
            // Looks for one star and not three, because the cut may fall inside the mask: at 159
            // there is room for a single one. From 160 on no star is required.
            EXPECT_NE(f.text.find("*"), std::string::npos) << f.text;
        }
    }
}

}  // namespace
