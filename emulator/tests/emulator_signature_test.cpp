// The emulator's authentication without a connection: signatures made by the library's Signer
// and checked against the request as it would arrive, tokens, and what a log line may show.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Auth.h"
#include "support/Signing.h"

using namespace rasr_emulator;
using rasr_test::Headers;
using rasr_test::SignOptions;

namespace {

// Checks signatures, tokens and header masking by calling the authentication functions directly.
// The signature test signs the request from options(), changes its headers or parts, and passes
// the result to verifySignature with a chosen clock. An empty result means accepted; other text is
// the exact reason for the refusal. kDate is both the signing date and the base of the server's
// clock, so the signature cases do not depend on the real time. The token cases go through
// Authenticator, which also reports the method it used.
constexpr const char* kDate = "20240102T030405Z";
// The pair used for signing comes second, so the lookup has to go past an entry that does not
// match.
const std::vector<KeyPair> kKeys = {{"other-ak", "other-sk"}, {"test-ak", "test-sk-secret"}};

std::chrono::system_clock::time_point dateOf(const std::string& text) {
    std::chrono::system_clock::time_point t;
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // parse the test is marked as failed and continues with whatever t holds.
    EXPECT_TRUE(parseSdkDate(text, &t)) << text;
    return t;
}

// The baseline that each case starts from. Its query is deliberately unsorted, and some cases
// repeat its host and date literally, so a change here has to be carried into the table.
SignOptions options() {
    SignOptions o;
    o.method = "POST";
    o.host = "127.0.0.1:8443";
    o.path = "/v1/p1/asr/short-audio";
    o.query = "b=2&a=x";
    o.body = "{\"data\": \"AAAA\"}";
    o.ak = "test-ak";
    o.sk = "test-sk-secret";
    o.date = kDate;
    return o;
}

// Compares names exactly, including case, and changes nothing if the name is absent.
void replace(Headers& h, const std::string& name, const std::string& value) {
    for (auto& x : h) {
        if (x.first == name) x.second = value;
    }
}

// Rebuilds the list without the named header and keeps the order of the rest. Names are compared
// exactly here as well.
void erase(Headers& h, const std::string& name) {
    Headers kept;
    for (const auto& x : h) {
        if (x.first != name) kept.push_back(x);
    }
    h = kept;
}

const std::string& valueOf(const Headers& h, const std::string& name) {
    // Static, so that the reference returned for an absent header stays valid after the call.
    static const std::string none;
    for (const auto& x : h) {
        if (x.first == name) return x.second;
    }
    return none;
}

TEST(Signature, RecomputedFromTheRequestAsReceived) {
    struct Case {
        std::string name;
        std::function<void(SignOptions&)> sign;              // how the request is signed
        std::function<void(Headers&, SignOptions&)> tamper;  // what arrives instead
        long skewSeconds;                                    // the server's clock minus the date
        std::string why;                                     // empty: accepted
    };
    const auto none = [](SignOptions&) {};
    const auto same = [](Headers&, SignOptions&) {};
    // The clock cases put the edge of the allowed difference at 900 s: that much is accepted in
    // both directions, and 901 s ahead is refused.
    const std::vector<Case> cases = {
        {"as signed", none, same, 0, ""},
        {"clock 900 s ahead", none, same, 900, ""},
        {"clock 900 s behind", none, same, -900, ""},
        {"clock 901 s ahead", none, same, 901,
         "X-Sdk-Date is more than 900 seconds away from the server's clock"},
        {"declared body hash",
         [](SignOptions& o) {
             std::string body = o.body;
             o.extra = {{"X-Sdk-Content-Sha256", Signer().getHexHash(body)}};
         },
         same, 0, ""},
        {"declared hash of another body",
         [](SignOptions& o) {
             std::string other = "{}";
             // The wrong hash is declared before signing, so the refusal has to name this header
             // and not the signature.
             o.extra = {{"X-Sdk-Content-Sha256", Signer().getHexHash(other)}};
         },
         same, 0, "X-Sdk-Content-Sha256 does not match the body"},
        {"unsigned payload",
         [](SignOptions& o) {
             o.extra = {{"X-Sdk-Content-Sha256", "UNSIGNED-PAYLOAD"}};
         },
         same, 0, ""},
        {"signature in upper case", none,
         [](Headers& h, SignOptions&) {
             std::string auth = valueOf(h, "Authorization");
             // "Signature=" has 10 characters, so at is the first digit of the signature. Changing
             // everything from there on relies on Signature being the last part of the header.
             const size_t at = auth.find("Signature=") + 10;
             for (size_t i = at; i < auth.size(); ++i) auth[i] = char(std::toupper(auth[i]));
             replace(h, "Authorization", auth);
         },
         0, ""},
        {"other body", none, [](Headers&, SignOptions& o) { o.body += " "; }, 0,
         "the signature does not match the request"},
        // The query is signed in its canonical (sorted) order.
        {"query in another order", none, [](Headers&, SignOptions& o) { o.query = "a=x&b=2"; }, 0,
         ""},
        {"other query", none, [](Headers&, SignOptions& o) { o.query = "b=3&a=x"; }, 0,
         "the signature does not match the request"},
        {"other method", none, [](Headers&, SignOptions& o) { o.method = "PUT"; }, 0,
         "the signature does not match the request"},
        {"wrong secret key", [](SignOptions& o) { o.sk = "guess"; }, same, 0,
         "the signature does not match the request"},
        {"unknown access key", [](SignOptions& o) { o.ak = "nobody"; }, same, 0,
         "unknown access key"},
        {"no Authorization", none, [](Headers& h, SignOptions&) { erase(h, "Authorization"); }, 0,
         "no X-Auth-Token and no Authorization header"},
        {"two Authorization headers", none,
         [](Headers& h, SignOptions&) {
             // The second header has a lower-case name, so duplicates have to be found regardless
             // of case.
             h.emplace_back("authorization", valueOf(h, "Authorization"));
         },
         0, "more than one Authorization header"},
        {"other scheme", none,
         [](Headers& h, SignOptions&) { replace(h, "Authorization", "Bearer abc"); }, 0,
         "the Authorization scheme is not SDK-HMAC-SHA256"},
        {"a part without '='", none,
         [](Headers& h, SignOptions&) {
             // "Extra" has no '=', while "Realm=x" in the next case has one but an unknown name;
             // both give the same refusal.
             replace(h, "Authorization", valueOf(h, "Authorization") + ", Extra");
         },
         0, "malformed Authorization header"},
        {"an unknown part", none,
         [](Headers& h, SignOptions&) {
             replace(h, "Authorization", valueOf(h, "Authorization") + ", Realm=x");
         },
         0, "malformed Authorization header"},
        {"no Signature part", none,
         [](Headers& h, SignOptions&) {
             const std::string auth = valueOf(h, "Authorization");
             // Cuts from ", Signature=" to the end, which again needs Signature to be the last
             // part.
             replace(h, "Authorization", auth.substr(0, auth.find(", Signature=")));
         },
         0, "the Authorization header lacks Access, SignedHeaders or Signature"},
        {"Host not signed", none,
         [](Headers& h, SignOptions&) {
             std::string auth = valueOf(h, "Authorization");
             // The 19 characters are "SignedHeaders=" (14) plus "host;" (5). This works only while
             // host is the first signed name; if the text were not found, replace would throw.
             auth.replace(auth.find("SignedHeaders=host;"), 19, "SignedHeaders=");
             replace(h, "Authorization", auth);
         },
         0, "host and x-sdk-date must be among the signed headers"},
        {"a signed header twice", none,
         [](Headers& h, SignOptions&) { h.emplace_back("HOST", "127.0.0.1:8443"); }, 0,
         "signed header 'host' occurs more than once"},
        {"a signed header missing", none, [](Headers& h, SignOptions&) { erase(h, "Host"); }, 0,
         "signed header 'host' is missing"},
        {"two dates", none, [](Headers& h, SignOptions&) { h.emplace_back("x-sdk-date", kDate); },
         0, "exactly one X-Sdk-Date header is required"},
        {"date not a date", none,
         [](Headers& h, SignOptions&) { replace(h, "X-Sdk-Date", "2024-01-02T03:04:05Z"); }, 0,
         "X-Sdk-Date is not a date of the form YYYYMMDDTHHMMSSZ"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SignOptions o = options();
        // sign runs before the signature is made and tamper after it. A change in sign is
        // therefore covered by the signature, while a change in tamper makes the request differ
        // from what was signed.
        k.sign(o);
        Headers h = rasr_test::signedHeaders(o, true);
        // valueOf gives an empty string for an absent name. These checks make sure the headers
        // exist in the spelling that the tamper steps look for, since replace and erase would
        // otherwise do nothing without notice.
        ASSERT_FALSE(valueOf(h, "Host").empty());
        ASSERT_FALSE(valueOf(h, "Authorization").empty());
        k.tamper(h, o);
        // Built after tamper, so a changed query reaches the verifier. The untouched request gives
        // "/v1/p1/asr/short-audio?b=2&a=x"; with an empty query the "?" is left out too.
        const std::string target = o.path + (o.query.empty() ? "" : "?" + o.query);
        const SignedRequest request{o.method, target, &h, &o.body};
        EXPECT_EQ(verifySignature(request, kKeys, 900,
                                  dateOf(kDate) + std::chrono::seconds(k.skewSeconds)),
                  k.why);
    }
}

TEST(Signature, SdkDates) {
    // Second 60 is accepted, as in a leap second. Month 13, day 0, hour 24 and minute 60 are
    // refused, and so are a missing Z, a space instead of T, a letter among the digits and empty
    // text.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"20240102T030405Z", true},  {"20241231T235960Z", true},
        {"20240102T030405", false},  {"20240102 030405Z", false},
        {"2024010AT030405Z", false}, {"20241302T030405Z", false},
        {"20240100T030405Z", false}, {"20240102T240405Z", false},
        {"20240102T036005Z", false}, {"", false},
    };
    for (const auto& k : cases) {
        std::chrono::system_clock::time_point t;
        EXPECT_EQ(parseSdkDate(k.first, &t), k.second) << k.first;
    }
    std::chrono::system_clock::time_point t;
    ASSERT_TRUE(parseSdkDate("19700101T000101Z", &t));
    // One minute and one second after the epoch is 61, which holds only if the text is read as UTC
    // and not as local time.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 61);
}

TEST(Authenticator, TokenFirstThenSignature) {
    TokenStore tokens;
    const Account alice{"alice", "pw", "d", "p1"};
    const std::string live = tokens.issue(alice, 3600);
    // A lifetime of 0 s gives a token that already counts as expired, so the test needs no sleep.
    const std::string expired = tokens.issue(alice, 0);
    const Authenticator auth(tokens, kKeys, 900);
    struct Case {
        std::string name;
        Headers headers;
        std::string project, why, how;
    };
    // The last field is expected for refusals too: any X-Auth-Token header selects "token", and a
    // request with neither header is reported as "signature".
    const std::vector<Case> cases = {
        {"token", {{"x-auth-token", live}}, "p1", "", "token"},
        {"token of another project",
         {{"X-Auth-Token", live}},
         "p2",
         "the token is scoped to another project than p2",
         "token"},
        {"expired token", {{"X-Auth-Token", expired}}, "p1", "the token has expired", "token"},
        {"token not issued here",
         {{"X-Auth-Token", "rasr-emu-00"}},
         "p1",
         "the token was not issued by this service",
         "token"},
        // A token decides on its own: a signature beside it is not looked at.
        {"token and signature",
         {{"X-Auth-Token", live}, {"Authorization", "Bearer x"}},
         "p1",
         "",
         "token"},
        {"two tokens",
         {{"X-Auth-Token", live}, {"X-Auth-Token", live}},
         "p1",
         "more than one X-Auth-Token header",
         "token"},
        {"neither", {}, "p1", "no X-Auth-Token and no Authorization header", "signature"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string body;
        const SignedRequest request{"GET", "/v1/" + k.project + "/rasr/short-stream", &k.headers,
                                    &body};
        std::string how;
        EXPECT_EQ(auth.check(request, k.project, &how), k.why);
        EXPECT_EQ(how, k.how);
    }
}

TEST(Authenticator, LogLinesShowNoCredentials) {
    // Header names match in any case. Token values are hidden completely; an SDK-HMAC-SHA256 value
    // loses only its signature, so the access key stays readable in logs. Another scheme is hidden
    // whole, because a Basic value is merely encoded credentials.
    const std::vector<std::vector<std::string>> cases = {
        {"X-Auth-Token", "rasr-emu-abc", "***"},
        {"x-subject-token", "rasr-emu-abc", "***"},
        {"Authorization", "SDK-HMAC-SHA256 Access=ak, SignedHeaders=host, Signature=abc",
         "SDK-HMAC-SHA256 Access=ak, SignedHeaders=host, Signature=***"},
        {"AUTHORIZATION", "Basic YWxpY2U6cHc=", "***"},
        {"Content-Type", "application/json", "application/json"},
    };
    for (const auto& k : cases) EXPECT_EQ(maskHeader(k[0], k[1]), k[2]) << k[0];
}

}  // namespace
