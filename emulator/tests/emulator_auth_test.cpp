// Authentication of the WebSocket upgrade: signatures recomputed from the request as received,
// and tokens issued by the emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/Signing.h"
#include "support/WsTestClient.h"

using namespace rasr_test;

namespace {

// Tests here build the upgrade's headers by hand, signed or with a token, connect to the emulator
// the fixture runs and compare the HTTP status. Where the upgrade is refused they also read the
// JSON error body.
class AuthTest : public EmulatorFixture {
  protected:
    // The host is part of what gets signed, so this text has to equal the Host header the client
    // sends, port included. The port comes from the running emulator.
    std::string hostPort() { return "127.0.0.1:" + std::to_string(emulator().port()); }

    // The baseline that is accepted unchanged. A case then alters single fields, so a refusal can
    // be put down to that one change.
    SignOptions options(const std::string& path = "/v1/p1/rasr/short-stream") {
        SignOptions o;
        o.host = hostPort();
        o.path = path;
        o.ak = kAk;
        o.sk = kSk;
        return o;
    }

    // Connects with `headers`; returns the upgrade's HTTP status (101 when open).
    int upgrade(const std::string& pathAndQuery, Headers headers, std::string* body = nullptr) {
        WsTestClient c;
        if (c.connect(wssHost() + pathAndQuery, headers, caFile())) return 101;
        // Filled on refusal only; after a 101 the caller's string keeps its old value.
        if (body != nullptr) *body = c.responseBody();
        return c.httpStatus();
    }

    // Takes the finished headers by value and appends one the signature does not list. The
    // "correct" case still expects 101, so unsigned headers must not upset the check.
    static Headers withContentLength(Headers h) {
        h.emplace_back("content-length", "0");
        return h;
    }
};

TEST_F(AuthTest, SignatureChecks) {
    struct Case {
        std::string name;
        // Called without a null check, so each case supplies at least an empty lambda; an empty
        // std::function would throw. `tamper` is tested first and may be nullptr.
        std::function<void(SignOptions&)> sign;  // how the request is signed
        std::string sentPath;                    // empty: the signed path
        std::function<void(Headers&)> tamper;    // changes after signing
        int status;
    };
    // The date offsets bracket the accepted window: -850 passes and -1000 is refused, so the limit
    // lies between them, and +1000 shows that the future side is bounded too. A case with a query
    // repeats it in `sentPath`, because that string replaces the whole path when sending.
    const std::vector<Case> cases = {
        {"correct", [](SignOptions&) {}, "", nullptr, 101},
        {"with query", [](SignOptions& o) { o.query = "b=2&a=x+y"; },
         "/v1/p1/rasr/short-stream?b=2&a=x+y", nullptr, 101},
        {"extra signed header",
         [](SignOptions& o) {
             // The blanks around the value make both sides normalise it: signer and emulator must
             // reach the same signed text whether or not the blanks survive the transfer.
             o.extra = {{"X-Tag", "  v1 "}};
         },
         "", nullptr, 101},
        {"date just inside the window", [](SignOptions& o) { o.date = sdkDate(-850); }, "", nullptr,
         101},
        {"wrong secret key", [](SignOptions& o) { o.sk = "not-the-secret"; }, "", nullptr, 401},
        {"unknown access key", [](SignOptions& o) { o.ak = "other-ak"; }, "", nullptr, 401},
        {"stale date", [](SignOptions& o) { o.date = sdkDate(-1000); }, "", nullptr, 401},
        {"future date", [](SignOptions& o) { o.date = sdkDate(1000); }, "", nullptr, 401},
        {"date not a date", [](SignOptions& o) { o.date = "yesterday"; }, "", nullptr, 401},
        {"tampered signed header",
         [](SignOptions& o) {
             o.extra = {{"X-Tag", "v1"}};
         },
         "",
         [](Headers& h) {
             for (auto& x : h) {
                 // Matches the exact spelling used when signing. Were nothing matched, the request
                 // would stay valid and the case would fail with 101.
                 if (x.first == "X-Tag") x.second = "v2";
             }
         },
         401},
        {"tampered date", [](SignOptions&) {}, "",
         [](Headers& h) {
             for (auto& x : h) {
                 // An offset of -5 is well inside the window, so the refusal has to come from the
                 // signature and not from the age of the date.
                 if (x.first == "X-Sdk-Date") x.second = sdkDate(-5);
             }
         },
         401},
        {"other path than signed", [](SignOptions&) {}, "/v1/p1/rasr/continue-stream", nullptr,
         401},
        {"signed header missing",
         [](SignOptions& o) {
             o.extra = {{"X-Tag", "v1"}};
         },
         "",
         [](Headers& h) {
             // The signature still lists X-Tag, but the header itself is dropped; the others keep
             // their order.
             Headers kept;
             for (auto& x : h) {
                 if (x.first != "X-Tag") kept.push_back(x);
             }
             h = kept;
         },
         401},
        {"signature altered", [](SignOptions&) {}, "",
         [](Headers& h) {
             // The signature ends the Authorization value, so its last character is swapped for a
             // different one: '0' becomes '1', and anything else, say 'a', becomes '0'. Writing a
             // fixed '0' would leave a signature that already ends in '0' intact.
             for (auto& x : h) {
                 if (x.first == "Authorization")
                     x.second.back() = x.second.back() == '0' ? '1' : '0';
             }
         },
         401},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SignOptions o = options();
        k.sign(o);
        // Signing comes before tampering; the other way round the signature would cover the
        // changed headers and be valid.
        Headers h = withContentLength(signedHeaders(o, false));
        if (k.tamper) k.tamper(h);
        std::string body;
        const std::string path = k.sentPath.empty() ? o.path : k.sentPath;
        EXPECT_EQ(upgrade(path, h, &body), k.status);
        if (k.status == 401) {
            EXPECT_EQ(member(body, "error_code"), rasr_emulator::kAuthCode) << body;
            EXPECT_FALSE(member(body, "error_msg").empty()) << body;
            // An error text may describe the mismatch but must not give away the secret key.
            EXPECT_EQ(body.find(kSk), std::string::npos);
        }
    }
}

// Goes one step past the 101: a signed connection must also answer the start command.
TEST_F(AuthTest, SignedConnectionStreams) {
    auto h = withContentLength(signedHeaders(options(), false));
    WsTestClient c;
    ASSERT_TRUE(c.connect(wssHost() + "/v1/p1/rasr/short-stream", h, caFile())) << c.error();
    c.sendText(startCommand());
    std::string m;
    ASSERT_TRUE(c.next(&m));
    EXPECT_EQ(member(m, "resp_type"), "START");

    // The record keeps the handshake headers as they arrived, in order.
    const auto rec = emulator().connections().at(0);
    // Both pointers refer into `rec`, a local copy of the record, and stay valid until the test
    // ends. They remain null if the header was not recorded, which the ASSERTs catch before the
    // dereference.
    const std::string* auth = nullptr;
    const std::string* length = nullptr;
    for (const auto& x : rec.headers) {
        if (x.first == "Authorization") auth = &x.second;
        if (x.first == "content-length") length = &x.second;
    }
    ASSERT_NE(auth, nullptr);
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test; the
    // signature that follows varies with date and port.
    EXPECT_EQ(auth->rfind("SDK-HMAC-SHA256 Access=test-ak, SignedHeaders=host;x-sdk-date, "
                          "Signature=",
                          0),
              0u);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(*length, "0");
}

TEST_F(AuthTest, TokenChecks) {
    struct Case {
        std::string name;
        std::string token;
        std::string project;
        int status;
    };
    // A lifetime of 0 yields a token that is already expired when it is used. The token sent to p2
    // is as fresh as the accepted one, so its project alone decides.
    const std::vector<Case> cases = {
        {"issued", emulator().issueToken(kUser, 3600), "p1", 101},
        {"expired", emulator().issueToken(kUser, 0), "p1", 401},
        {"never issued", "rasr-emu-0000", "p1", 401},
        {"other project", emulator().issueToken(kUser, 3600), "p2", 401},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string body;
        EXPECT_EQ(upgrade("/v1/" + k.project + "/rasr/continue-stream", {{"X-Auth-Token", k.token}},
                          &body),
                  k.status);
        if (k.status != 101) {
            EXPECT_EQ(member(body, "error_code"), rasr_emulator::kAuthCode) << body;
            EXPECT_EQ(body.find(k.token), std::string::npos) << "the token is echoed";
        }
    }
    // With neither token nor signature the answer is 401 as well.
    EXPECT_EQ(upgrade("/v1/p1/rasr/short-stream", {}), 401);
    // issueToken reports a user it has no token for with an empty string.
    EXPECT_TRUE(emulator().issueToken("mallory", 3600).empty());
}

TEST_F(AuthTest, UnknownPathsAndModesAre404) {
    // A valid token goes along with each path, so credentials cannot be the reason for the
    // refusal.
    const std::string t = token();
    for (const std::string path : {"/v1/p1/rasr/long-stream", "/v2/p1/rasr/short-stream",
                                   "/v1//rasr/short-stream", "/v1/p1/asr/short-stream", "/"}) {
        SCOPED_TRACE(path);
        std::string body;
        EXPECT_EQ(upgrade(path, {{"X-Auth-Token", t}}, &body), 404);
        EXPECT_EQ(member(body, "error_code"), rasr_emulator::kNotFoundCode) << body;
    }
    // Refused upgrades are recorded too.
    const auto recs = emulator().connections();
    // One record per path above, in the order sent; the size is asserted before indexing.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].requestLine, "GET /v1/p1/rasr/long-stream HTTP/1.1");
    EXPECT_EQ(recs[0].upgradeStatus, 404);
}

}  // namespace
