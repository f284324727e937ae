// Why a connection failed, as the fail event carries it, against real peers over TLS on loopback:
// the emulator refusing or stalling, a canned peer, a closed port and a name that cannot exist.

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/WebSocketClient.h>
#include <vessik/speech/signer.h>
#include <vessik/speech/speech_c.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/LoopbackPort.h"
#include "support/RunLog.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrFailure;
using com::vessik::speech::WebSocketClient;

// The fail event's reason, once it came.
class FailureCatcher {
  public:
    com::vessik::speech::CallBackFunction callback() {
        return [this](RAsrEvent* e) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (e->getType() == RAsrEvent::TYPE_CONNECTION_FAIL && !mFailure) {
                mFailure = e->getFailure().value_or(RAsrFailure{});
                mMessage = e->getMessage();
                mCode = e->getCode();
            }
            delete e;
            mCv.notify_all();
        };
    }
    std::optional<RAsrFailure> wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait_for(lock, std::chrono::seconds(60), [this] { return mFailure.has_value(); });
        return mFailure;
    }
    std::string message() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessage;
    }
    int code() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCode;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::optional<RAsrFailure> mFailure;
    std::string mMessage;
    int mCode = -1;
};

class FailReasons : public EmulatorFixture {
  protected:
    const std::string kToken = "tok-that-must-stay-secret-0123456789";
    // How the emulator's refusal of an unknown audio_format begins, the format quoted after it.
    const std::string kEchoQuote = "unknown audio_format \"";

    // Starts `s` with `token` as its audio_format behind `filler` bytes, so that the service's
    // refusal echoes the token where the message bound falls; no six bytes of it may show.
    void expectRefusalHidesToken(rasr_stream* s, const std::string& token, size_t filler) {
        const std::string format = std::string(filler, 'x') + token;
        ASSERT_EQ(rasr_stream_set_config(s, format.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr),
                  RASR_OK);
        ASSERT_EQ(rasr_stream_set_ca_file(s, caFile().c_str()), RASR_OK);
        ASSERT_EQ(rasr_stream_start(s), RASR_OK);
        EXPECT_EQ(rasr_stream_wait_ready(s, 20000), RASR_ERR_SERVICE);
        const std::string error = rasr_last_error();
        EXPECT_EQ(error.rfind(kEchoQuote, 0), 0u) << error;
        for (size_t i = 0; i + 6 <= token.size(); ++i) {
            EXPECT_EQ(error.find(token.substr(i, 6)), std::string::npos) << error;
        }
    }

    // Starts a transport on `uri` with the token and waits for its fail event.
    RAsrFailure failureOf(const std::string& uri, const std::string& ca) {
        FailureCatcher catcher;
        std::optional<RAsrFailure> f;
        {
            WebSocketClient ws("fail-reason");
            ws.setCaFile(ca);
            ws.setMessageHandler(catcher.callback());
            EXPECT_TRUE(ws.start(uri, kToken));
            f = catcher.wait();
        }
        EXPECT_TRUE(f) << uri;
        // The event keeps its code and text; the reason comes beside them.
        EXPECT_EQ(catcher.message(), "session fail");
        EXPECT_EQ(catcher.code(), 1);
        return f.value_or(RAsrFailure{});
    }

  public:
    std::string path() const { return "/v1/" + project() + "/rasr/short-stream"; }
};

TEST_F(FailReasons, EachFailureReachesTheApplicationWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(rasr_emulator::Config&)> faults;  // null: the emulator as it is
        std::function<std::string(FailReasons&)> uri;        // null: the emulator's
        bool platformCa;                                     // verify against the defaults
        RAsrFailure::Kind kind;
        int status;
        std::string code;
        std::string textStart;
    };
    const Case cases[] = {
        {"token refused", nullptr, nullptr, false, RAsrFailure::HttpRefused, 401, "RASR.0401",
         "refused with HTTP status 401 (RASR.0401: "},
        {"404", [](rasr_emulator::Config& c) { c.faults.refuseUpgradeStatus = 404; }, nullptr,
         false, RAsrFailure::HttpRefused, 404, "RASR.404",
         "refused with HTTP status 404 (RASR.404: upgrade refused (fault injection))"},
        {"500", [](rasr_emulator::Config& c) { c.faults.refuseUpgradeStatus = 500; }, nullptr,
         false, RAsrFailure::HttpRefused, 500, "RASR.500", "refused with HTTP status 500"},
        {"wrong host certificate",
         [](rasr_emulator::Config& c) { c.faults.wrongHostCertificate = true; }, nullptr, false,
         RAsrFailure::TlsVerification, 0, "", "TLS verification failed: IP address mismatch"},
        {"untrusted CA", nullptr, nullptr, true, RAsrFailure::TlsVerification, 0, "",
         "TLS verification failed: "},
        {"refused port", nullptr,
         [](FailReasons& t) {
             return "wss://127.0.0.1:" + std::to_string(rasr_test::unusedLoopbackPort()) + t.path();
         },
         false, RAsrFailure::ConnectionRefused, 0, "", "connection refused"},
        {"unresolvable name", nullptr,
         [](FailReasons& t) { return "wss://no-such-host.invalid:8443" + t.path(); }, false,
         RAsrFailure::NameNotResolved, 0, "", "host name not resolved"},
        {"handshake timeout", [](rasr_emulator::Config& c) { c.faults.silentHandshake = true; },
         nullptr, false, RAsrFailure::TimedOut, 0, "", "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.faults) restart(c.faults);
        const std::string uri = c.uri ? c.uri(*this) : wssHost() + path();
        const RAsrFailure f = failureOf(uri, c.platformCa ? std::string() : caFile());
        EXPECT_EQ(f.kind, c.kind) << f.text;
        EXPECT_EQ(f.httpStatus, c.status);
        EXPECT_EQ(f.serviceErrorCode, c.code);
        EXPECT_EQ(f.text.rfind(c.textStart, 0), 0u) << f.text;
        EXPECT_EQ(f.text.find(kToken), std::string::npos) << f.text;
        if (c.faults) restart([](rasr_emulator::Config&) {});
    }
}

// A peer that echoes the credential in its refusal: the reason keeps the service's code and
// masks the echo.
TEST_F(FailReasons, AnEchoedTokenNeverReachesTheReason) {
    rasr_test::CannedTlsServer peer(certDir(), [](const std::string& request) {
        const std::string name = "X-Auth-Token: ";
        const size_t at = request.find(name);
        const std::string echoed =
            at == std::string::npos
                ? std::string("none")
                : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
        return rasr_test::CannedTlsServer::reply(
            "HTTP/1.1 401 Unauthorized", "Content-Type: application/json\r\n",
            R"({"error_code":"APIG.0301","error_msg":"token )" + echoed + R"( is not valid"})");
    });
    ASSERT_NE(peer.port(), 0);
    const RAsrFailure f =
        failureOf("wss://127.0.0.1:" + std::to_string(peer.port()) + path(), caFile());
    EXPECT_EQ(f.kind, RAsrFailure::HttpRefused);
    EXPECT_EQ(f.httpStatus, 401);
    EXPECT_EQ(f.serviceErrorCode, "APIG.0301");
    EXPECT_EQ(f.text, "refused with HTTP status 401 (APIG.0301: token *** is not valid)");
}

// The echo of the token right where the service's message is cut: neither the fail event nor
// run.log shows any part of it.
TEST_F(FailReasons, AnEchoCutByTheMessageBoundShowsNoPartOfTheToken) {
    const std::string token = kToken;
    rasr_test::CannedTlsServer peer(certDir(), [token](const std::string&) {
        return rasr_test::CannedTlsServer::reply(
            "HTTP/1.1 401 Unauthorized", "Content-Type: application/json\r\n",
            R"({"error_code":"RASR.0401","error_msg":")" + std::string(128, 'x') + "token " +
                token + R"( expired"})");
    });
    ASSERT_NE(peer.port(), 0);
    const RAsrFailure f =
        failureOf("wss://127.0.0.1:" + std::to_string(peer.port()) + path(), caFile());
    EXPECT_EQ(f.kind, RAsrFailure::HttpRefused);
    EXPECT_EQ(f.text.rfind("refused with HTTP status 401 (RASR.0401: xxx", 0), 0u) << f.text;
    const std::string log = rasr_test::runLog();
    EXPECT_NE(log.find("HTTP status 401"), std::string::npos);
    for (size_t i = 0; i + 6 <= token.size(); ++i) {
        EXPECT_EQ(f.text.find(token.substr(i, 6)), std::string::npos) << f.text;
        EXPECT_EQ(log.find(token.substr(i, 6)), std::string::npos) << token.substr(i, 6);
    }
}

// The C stream's error text when the service refuses the recognition with a message that echoes
// the token (here: a START whose audio_format is the token, which the emulator quotes), whole or
// where the message bound cuts it.
TEST_F(FailReasons, TheCStreamsRefusalTextShowsNoPartOfAnEchoedToken) {
    const std::string token = this->token();
    for (size_t filler : {size_t(0), 200 - kEchoQuote.size() - token.size() / 2}) {
        SCOPED_TRACE(filler);
        rasr_stream* s = nullptr;
        ASSERT_EQ(rasr_stream_new("c-echo", &s), RASR_OK);
        ASSERT_EQ(rasr_stream_init_token(s, token.c_str(), project().c_str(), wssHost().c_str(),
                                         RASR_MODE_SHORT),
                  RASR_OK);
        expectRefusalHidesToken(s, token, filler);
        rasr_stream_free(s);
    }
}

// The same with a token source: the token it fetched later (here from an identity service that
// hands out a token of the emulator's) is masked as the one init was given.
TEST_F(FailReasons, TheCStreamsRefusalTextShowsNoPartOfATokenFromItsSource) {
    const std::string token = this->token();
    rasr_test::CannedTlsServer identity(
        certDir(), rasr_test::CannedTlsServer::reply("HTTP/1.1 201 Created",
                                                     "X-Subject-Token: " + token + "\r\n", "{}"));
    ASSERT_NE(identity.port(), 0);
    for (size_t filler : {size_t(0), 200 - kEchoQuote.size() - token.size() / 2}) {
        SCOPED_TRACE(filler);
        rasr_token_source* source = nullptr;
        ASSERT_EQ(rasr_token_source_new(identity.url("/v3/auth/tokens").c_str(), "alice", "pw", "d",
                                        "p", caFile().c_str(), &source),
                  RASR_OK);
        rasr_stream* s = nullptr;
        ASSERT_EQ(rasr_stream_new("c-echo-source", &s), RASR_OK);
        ASSERT_EQ(rasr_stream_init_token(s, "placeholder", project().c_str(), wssHost().c_str(),
                                         RASR_MODE_SHORT),
                  RASR_OK);
        ASSERT_EQ(rasr_stream_set_token_source(s, source), RASR_OK);
        expectRefusalHidesToken(s, token, filler);
        rasr_stream_free(s);
        rasr_token_source_free(source);
    }
}

// A signed handshake refused for a wrong secret: the reason names the refusal, never the key or
// the signature made with it.
TEST_F(FailReasons, ARefusedSignatureKeepsTheKeysOut) {
    const std::string wrongSecret = "wrong-secret-key-0123456789";
    const std::string host = "127.0.0.1:" + std::to_string(emulator().port());
    RequestParams request("GET", host, path(), "", "");
    Signer signer(kAk, wrongSecret);
    signer.createSignature(&request);
    std::string authorization;
    for (const Header& h : *request.getHeaders()) {
        if (h.getKey() == "Authorization") authorization = h.getValue();
    }
    const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
    ASSERT_FALSE(signature.empty());

    FailureCatcher catcher;
    WebSocketClient ws("fail-signed");
    ws.setCaFile(caFile());
    ws.setMessageHandler(catcher.callback());
    ASSERT_TRUE(ws.startAKSK(wssHost() + path(), &request, ""));
    const std::optional<RAsrFailure> f = catcher.wait();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, RAsrFailure::HttpRefused);
    EXPECT_EQ(f->httpStatus, 401);
    for (const std::string& secret : {wrongSecret, signature, authorization}) {
        EXPECT_EQ(f->text.find(secret), std::string::npos) << f->text;
    }
}

}  // namespace
