// The emulator's routing and HTTPS endpoints as functions of the request, without TLS: how a
// request head is framed, where a target goes, the identity and one-shot answers, the verdict on
// upgrades, base64 decoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vessik/speech/RAsrClient.h>

#include "Auth.h"
#include "HttpEndpoints.h"
#include "Routes.h"
#include "WsServer.h"
#include "protocol/StreamModes.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"

using namespace rasr_emulator;
using Endpoint = Route::Endpoint;

namespace {

// Feeds `bytes` to a request parser `chunk` bytes at a time: 0 once the request is complete,
// the status of the refusal, or -1 while it waits for more.
int framing(const std::string& bytes, size_t chunk, std::string* body) {
    RecordingRequest r;
    try {
        for (size_t at = 0; at < bytes.size() && !r.ready(); at += chunk) {
            const std::string part = bytes.substr(at, chunk);
            r.consume(part.data(), part.size());
        }
    } catch (const websocketpp::http::exception& e) {
        return int(e.m_error_code);
    }
    *body = r.get_body();
    return r.ready() ? 0 : -1;
}

TEST(RequestFraming, BareLineFeedsAndDisagreeingLengthsAreRefused) {
    const std::string post = "POST /v3/auth/tokens HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        std::string name, bytes;
        int status;  // as framing() returns it
        std::string body;
    };
    std::vector<Case> cases = {
        {"one length", post + "Content-Length: 3\r\n\r\nabc", 0, "abc"},
        {"the same length twice", post + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", 0,
         "abc"},
        {"a body with bare LFs", post + "Content-Length: 3\r\n\r\na\n\n", 0, "a\n\n"},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400, ""},
        {"two lengths, one empty", post + "Content-Length: 3\r\nContent-Length:\r\n\r\nabc", 400,
         ""},
        {"bare LFs only", "GET / HTTP/1.1\nHost: h\n\n", 400, ""},
        {"one bare LF", post + "X-A: 1\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a bare LF ends the head", post + "\n", 400, ""},
        {"a head still coming", post + "Content-Length: 3\r\n", -1, ""},
        {"a length with leading zeros", post + "Content-Length: 003\r\n\r\nabc", 0, "abc"},
        {"one header listing one length twice", post + "Content-Length: 3, 3\r\n\r\nabc", 0, "abc"},
        {"one header listing two lengths", post + "Content-Length: 3, 5\r\n\r\nabcde", 400, ""},
        {"a blank before the colon", post + "Content-Length : 3\r\n\r\nabc", 400, ""},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501, ""},
        {"chunked and a length",
         post + "Content-Length: 3\r\ntransfer-encoding: chunked\r\n\r\nabc", 501, ""},
        {"a length past the body limit", post + "Content-Length: 99999999999999999999\r\n\r\n", 413,
         ""},
    };
    // What is not a decimal number is not read as some prefix of one.
    for (const char* bad : {"abc", "-1", "1e3", "+5", "0x10", "3 3", "", "\xc2\xb3"}) {
        cases.push_back({std::string("Content-Length \"") + bad + "\"",
                         post + "Content-Length: " + bad + "\r\n\r\nabc", 400, ""});
    }
    for (const Case& k : cases) {
        // Whole, and a byte at a time: a CRLF split between reads is still one line end.
        for (size_t chunk : {k.bytes.size(), size_t(1)}) {
            SCOPED_TRACE(k.name + (chunk == 1 ? ", byte by byte" : ", whole"));
            std::string body;
            EXPECT_EQ(framing(k.bytes, chunk, &body), k.status);
            EXPECT_EQ(body, k.body);
        }
    }
}

// routeOf is tested on the target alone, so the table fixes its whole contract: endpoint, path
// without the query, project and mode. Where a route has no project or mode, the fields hold an
// empty string and Mode::Short.
TEST(Routes, EachTargetGoesWhereItShould) {
    struct Case {
        std::string target;
        Endpoint endpoint;
        std::string path, project;
        Mode mode;
    };
    // The path ends at the first '?', so "?/v3/auth/tokens" has an empty path and leads nowhere.
    // Matching is exact: a trailing slash or a missing leading one gives None. StreamLike marks
    // paths shaped like a stream whose mode is unknown or whose project is empty, and it leaves
    // the project empty, as for "/v1/p1/rasr/long-stream".
    const std::vector<Case> cases = {
        {"/v3/auth/tokens", Endpoint::Identity, "/v3/auth/tokens", "", Mode::Short},
        {"/v3/auth/tokens?nocatalog", Endpoint::Identity, "/v3/auth/tokens", "", Mode::Short},
        {"/v3/auth/tokens/", Endpoint::None, "/v3/auth/tokens/", "", Mode::Short},
        {"/v1/p1/asr/short-audio", Endpoint::OneShot, "/v1/p1/asr/short-audio", "p1", Mode::Short},
        {"/v1//asr/short-audio", Endpoint::None, "/v1//asr/short-audio", "", Mode::Short},
        {"/v1/p1/asr/long-audio", Endpoint::None, "/v1/p1/asr/long-audio", "", Mode::Short},
        {"/v1/p1/rasr/short-stream", Endpoint::Stream, "/v1/p1/rasr/short-stream", "p1",
         Mode::Short},
        {"/v1/p2/rasr/continue-stream?x=1", Endpoint::Stream, "/v1/p2/rasr/continue-stream", "p2",
         Mode::Continue},
        {"/v1/p1/rasr/sentence-stream", Endpoint::Stream, "/v1/p1/rasr/sentence-stream", "p1",
         Mode::Sentence},
        {"/v1/p1/rasr/long-stream", Endpoint::StreamLike, "/v1/p1/rasr/long-stream", "",
         Mode::Short},
        {"/v1//rasr/continue-stream", Endpoint::StreamLike, "/v1//rasr/continue-stream", "",
         Mode::Short},
        {"/v1/p1/rasr/short-stream/", Endpoint::None, "/v1/p1/rasr/short-stream/", "", Mode::Short},
        {"/v2/p1/rasr/short-stream", Endpoint::None, "/v2/p1/rasr/short-stream", "", Mode::Short},
        {"v1/p1/rasr/short-stream", Endpoint::None, "v1/p1/rasr/short-stream", "", Mode::Short},
        {"", Endpoint::None, "", "", Mode::Short},
        {"?/v3/auth/tokens", Endpoint::None, "", "", Mode::Short},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        const Route r = routeOf(k.target);
        EXPECT_EQ(r.endpoint, k.endpoint);
        EXPECT_EQ(r.path, k.path);
        EXPECT_EQ(r.project, k.project);
        // Compared for non-stream routes too, which pins the Mode::Short default.
        EXPECT_EQ(r.mode, k.mode);
    }
}

// The client composes its endpoint from the same map the emulator routes on.
TEST(Routes, EveryModeTheClientComposesIsServed) {
    using namespace com::vessik::speech;
    // Pairs each client constant with the emulator's own enum; a mode added to the client needs a
    // row here to be covered.
    const std::vector<std::pair<STREAM_MODE, Mode>> modes = {
        {_SHORT, Mode::Short}, {_CONTINUE, Mode::Continue}, {_SENTENCE, Mode::Sentence}};
    for (const auto& m : modes) {
        // If the emulator did not know the segment, the route would come back as StreamLike, just
        // as long-stream does above.
        const Route r = routeOf(std::string("/v1/p/rasr/") + internal::segmentOf(m.first));
        EXPECT_EQ(r.endpoint, Endpoint::Stream) << m.first;
        EXPECT_EQ(r.mode, m.second) << m.first;
    }
}

// An emulator's worth of endpoints: one account, one key pair, the probe engine.
class EndpointsTest : public ::testing::Test {
  protected:
    // Static because it initialises mConfig while the fixture is still being constructed.
    static Config makeConfig() {
        Config c;
        c.accounts = {{"alice", "s3cret-pass", "example-domain", "p1"}};
        c.keys = {{"test-ak", "test-sk-secret"}};
        return c;
    }

    // Computes the route from the same target it puts in the request, since answer() takes both
    // and they have to agree.
    HttpAnswer post(const std::string& target, const std::string& body, HeaderList headers = {}) {
        const HttpRequest request{"POST", target, std::move(headers), body};
        return mEndpoints.answer(request, routeOf(target));
    }
    // Takes a token straight from the store, so tests of other endpoints do not depend on the
    // identity endpoint. It is scoped to the first account's project, p1.
    std::string token() { return mTokens.issue(mConfig.accounts[0], 3600); }

    // Members are initialised in the order of declaration, and each one below uses those above:
    // mAuth takes the store and the keys, mEndpoints takes everything. Moving mConfig or mTokens
    // further down would hand them over before they are constructed.
    Config mConfig = makeConfig();
    TokenStore mTokens;
    Authenticator mAuth{mTokens, mConfig.keys, mConfig.maxClockSkewSeconds};
    // Held here so that the engine exists as long as mEndpoints, which gets it by dereferencing
    // this pointer; members are destroyed in reverse order.
    std::shared_ptr<EngineFactory> mEngine = makeProbeEngine();
    HttpEndpoints mEndpoints{mConfig, mTokens, mAuth, *mEngine};
};

TEST_F(EndpointsTest, IdentityIssuesATokenScopedToTheAccountsProject) {
    const HttpAnswer a =
        post("/v3/auth/tokens",
             rasr_test::expectedIdentityBody("alice", "s3cret-pass", "example-domain", "p1"));
    // An answer either is complete in `response` or carries a `job` still to be run. Identity
    // requests are answered at once.
    ASSERT_FALSE(a.job);
    EXPECT_EQ(a.response.status, 201) << a.response.body;
    ASSERT_EQ(a.response.headers.size(), 1u);
    EXPECT_EQ(a.response.headers[0].first, "X-Subject-Token");
    const std::string& issued = a.response.headers[0].second;
    // check() returns an empty string for a token that is good for the project and a reason
    // otherwise, hence the opposite comparisons for p1 and p2.
    EXPECT_EQ(mTokens.check(issued, "p1"), "");
    EXPECT_NE(mTokens.check(issued, "p2"), "");
    EXPECT_EQ(a.response.body.find(issued), std::string::npos) << "the token belongs in the header";
    // The issue time changes from run to run, so only the text before it and, further down, the
    // text after it are compared.
    EXPECT_EQ(a.response.body.rfind("{\"token\":{\"methods\":[\"password\"],\"issued_at\":\"", 0),
              0u)
        << a.response.body;
    EXPECT_NE(a.response.body.find("\"user\":{\"name\":\"alice\",\"domain\":{\"name\":\"example-"
                                   "domain\"}},\"project\":{\"name\":\"p1\"}}}"),
              std::string::npos)
        << a.response.body;
}

TEST_F(EndpointsTest, AnswersByRouteAndMethod) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string code;
    };
    // The order of the checks shows in the results: PUT to the one-shot path has no credentials
    // yet gets 405, so the method is judged before them. Stream-shaped paths get 426 for GET and
    // POST alike, even with an empty project, because streams are opened through upgrade() and not
    // through answer().
    const std::vector<Case> cases = {
        {"GET", "/v3/auth/tokens", "", 405, kMethodCode},
        {"PUT", "/v1/p1/asr/short-audio", "{}", 405, kMethodCode},
        {"POST", "/v3/auth/tokens", "[", 400, kIamBadRequestCode},
        {"POST", "/v1/p1/asr/short-audio", "{}", 401, kAuthCode},
        {"GET", "/v1/p1/rasr/short-stream", "", 426, kBadRequestCode},
        {"POST", "/v1//rasr/any", "", 426, kBadRequestCode},
        {"POST", "/v1/p1/nothing?q=1", "", 404, kNotFoundCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target);
        // Built by hand because post() fixes the method to POST. No headers are given, so no case
        // here is authenticated.
        const HttpRequest request{k.method, k.target, {}, k.body};
        const HttpAnswer a = mEndpoints.answer(request, routeOf(k.target));
        ASSERT_FALSE(a.job);
        EXPECT_EQ(a.response.status, k.status);
        EXPECT_EQ(rasr_test::member(a.response.body, "error_code"), k.code) << a.response.body;
        EXPECT_TRUE(a.response.headers.empty());
    }
    // The message quotes the path without its query: "?q=1" is gone.
    EXPECT_EQ(post("/v1/p1/nothing?q=1", "").response.body,
              "{\"error_code\":\"RASR.0404\",\"error_msg\":\"no endpoint at /v1/p1/nothing\"}");
}

TEST_F(EndpointsTest, OneShotDecodesWhatItAcceptsAndAnswersWithItsTrace) {
    // 700 ms of silence separate two stretches of speech, so an engine run that split at pauses
    // would give a different text than the probe text of the whole audio.
    const std::string audio = rasr_test::silence(50) + rasr_test::speech(300) +
                              rasr_test::silence(700) + rasr_test::speech(100, 16000, 7);
    HttpAnswer a = post("/v1/p1/asr/short-audio", rasr_test::recognitionRequest(audio),
                        {{"X-Auth-Token", token()}});
    // Asserted because the job is dereferenced below; on failure the refusal is printed.
    ASSERT_TRUE(a.job) << a.response.status << " " << a.response.body;
    // The job holds the decoded bytes, so base64 has been undone by the time answer() returns.
    EXPECT_EQ(a.job->audio, audio);
    // Recognition is a separate step from accepting the request: answer() decodes and checks,
    // runOneShot() produces the response.
    const HttpResponse r = HttpEndpoints::runOneShot(*a.job);
    EXPECT_EQ(r.status, 200);
    // The whole request is one sentence, its silence included.
    const std::string text = rasr_test::probeText(audio);
    // The trace id is not known beforehand, so it is taken from the job; the response must repeat
    // it. The recognised text appears twice, as "text" and as "data".
    EXPECT_EQ(r.body, "{\"trace_id\":\"" + a.job->traceId + "\",\"result\":{\"text\":\"" + text +
                          "\",\"data\":\"" + text + "\",\"score\":1.0}}");
}

TEST_F(EndpointsTest, OneShotRefusals) {
    const std::string t = token();
    // Builds the smallest config that is accepted, as the first case shows, so each refusal comes
    // from the part a case spoils.
    auto config = [](const std::string& format) {
        return "{\"audio_format\": \"" + format + "\", \"property\": \"x\"}";
    };
    auto body = [&](const std::string& format, const std::string& audio) {
        return "{\"config\": " + config(format) + ", \"data\": \"" + rasr_test::base64(audio) +
               "\"}";
    };
    struct Case {
        std::string name, body;
        std::string message;  // empty: accepted
    };
    // At 8000 one-byte samples a second, 60 seconds are 8000 * 60 = 480000 bytes. That size is
    // accepted and 480001 is refused, so the limit is inclusive and counts decoded bytes, not
    // base64 characters. The vad_head of -1 lies just below its range.
    const std::vector<Case> cases = {
        {"60 s at 8 kHz, 8 bit", body("ulaw8k8bit", std::string(480000, '\x55')), ""},
        {"a byte more", body("ulaw8k8bit", std::string(480001, '\x55')),
         "one-shot audio is limited to 60 seconds"},
        {"config not an object", "{\"config\": [], \"data\": \"AAAA\"}",
         "\"config\" must be an object"},
        {"data a number", "{\"config\": " + config("pcm16k16bit") + ", \"data\": 5}",
         "\"data\" must be a string"},
        {"data not base64", "{\"config\": " + config("pcm16k16bit") + ", \"data\": \"A*AA\"}",
         "\"data\" is not base64"},
        {"vad_head out of range",
         "{\"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": \"x\", \"vad_head\": -1}, "
         "\"data\": \"AAAA\"}",
         "\"vad_head\" must be between 0 and 60000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The token is valid throughout, so what is refused is refused for its body.
        const HttpAnswer a = post("/v1/p1/asr/short-audio", k.body, {{"X-Auth-Token", t}});
        // An accepted request has a job and no error body, so the checks below do not apply. The
        // job is not run.
        if (k.message.empty()) {
            EXPECT_TRUE(a.job) << a.response.body;
            continue;
        }
        ASSERT_FALSE(a.job);
        EXPECT_EQ(a.response.status, 400);
        EXPECT_EQ(rasr_test::member(a.response.body, "error_code"), kBadRequestCode);
        EXPECT_EQ(rasr_test::member(a.response.body, "error_msg"), k.message);
    }
}

TEST_F(EndpointsTest, UpgradeVerdicts) {
    const std::string t = token();
    struct Case {
        std::string name, method, target;
        HeaderList headers;
        // Status of an injected refusal; 0 means no fault is set.
        int refuseStatus;
        int status;
        std::string code, how;
    };
    // In "two tokens" both values are valid and the names differ in case only: header names are
    // matched without regard to case, and a repeated token is refused rather than one being
    // picked. The one-shot path exists for POST, but as an upgrade target it is 404.
    const std::vector<Case> cases = {
        {"token", "GET", "/v1/p1/rasr/sentence-stream", {{"X-Auth-Token", t}}, 0, 101, "", "token"},
        {"token of another project",
         "GET",
         "/v1/p2/rasr/short-stream",
         {{"X-Auth-Token", t}},
         0,
         401,
         kAuthCode,
         "token"},
        {"two tokens",
         "GET",
         "/v1/p1/rasr/short-stream",
         {{"X-Auth-Token", t}, {"x-auth-token", t}},
         0,
         401,
         kAuthCode,
         "token"},
        {"no credentials", "GET", "/v1/p1/rasr/short-stream", {}, 0, 401, kAuthCode, "signature"},
        {"not a GET",
         "POST",
         "/v1/p1/rasr/short-stream",
         {{"X-Auth-Token", t}},
         0,
         405,
         kMethodCode,
         ""},
        {"unknown mode",
         "GET",
         "/v1/p1/rasr/long-stream",
         {{"X-Auth-Token", t}},
         0,
         404,
         kNotFoundCode,
         ""},
        {"the one-shot path",
         "GET",
         "/v1/p1/asr/short-audio",
         {{"X-Auth-Token", t}},
         0,
         404,
         kNotFoundCode,
         ""},
        // The fault comes first, whatever the request.
        {"refused by fault", "GET", "/nowhere", {}, 503, 503, "RASR.503", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const HttpRequest request{k.method, k.target, k.headers, ""};
        const UpgradeAnswer a = mEndpoints.upgrade(request, routeOf(k.target), k.refuseStatus);
        EXPECT_EQ(a.status, k.status) << a.message;
        EXPECT_EQ(a.code, k.code);
        // The message is empty exactly when the upgrade is accepted, so a refusal without a reason
        // fails here.
        EXPECT_EQ(a.message.empty(), k.status == 101) << a.message;
        if (k.status == 101) {
            // Which credentials were used is compared for accepted upgrades only; in the other
            // rows the column is not checked.
            EXPECT_EQ(a.how, k.how);
        }
        EXPECT_EQ(a.message.find(t), std::string::npos) << "the token is echoed";
    }
}

TEST(Base64, DecodesBothAlphabetsAndRefusesTheRest) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Each character carries 6 bits. "+/+/" is 62, 63, 62, 63, or 111110 111111 111110 111111,
    // which regroups into the bytes fb ff bf; "-_-_" has the same values. Line breaks and spaces
    // are skipped, while a tab is refused.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"TQ", true, "M"},  // padding may be left out
        {"TW\r\nFu", true, "Man"},
        {"TW Fu", true, "Man"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"-_-_", true, "\xfb\xff\xbf"},  // URL-safe alphabet
        {"TQ===", false, ""},            // too much padding
        {"TQ==TQ==", false, ""},         // data after padding
        {"T", false, ""},                // a lone character is not a byte
        {"TW\tFu", false, ""},
        {"TW*u", false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        std::string out;
        EXPECT_EQ(decodeBase64(k.in, &out), k.ok);
        // The output is compared on success only; what a failed decode leaves in `out` is not laid
        // down here.
        if (k.ok) {
            EXPECT_EQ(out, k.out);
        }
    }
    std::string bytes;
    // Covers each byte value once, zero and those above 127 included. As 256 = 85 * 3 + 1, the
    // last group holds a single byte, so the short ending is exercised too.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    std::string back;
    ASSERT_TRUE(decodeBase64(rasr_test::base64(bytes), &back));
    EXPECT_EQ(back, bytes);
}

}  // namespace
