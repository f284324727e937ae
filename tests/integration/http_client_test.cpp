// RAsrHttpClient against the emulator over real HTTPS with certificate verification on: identity
// tokens, one-shot recognition with a token and with a signature, error replies, and the failures
// of transport and verification. Reply shapes the emulator never produces (HTML, an empty body,
// odd header lines, silence after the handshake) come from a small canned TLS peer that serves
// the emulator's certificate.

#include <strings.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/signer.h>

#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/RunLog.h"

using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrHttpClient;
using Headers = std::map<std::string, std::string>;

namespace {

using rasr_test::base64;
using rasr_test::expectedIdentityBody;
using rasr_test::recognitionRequest;

using rasr_test::CannedReply;
using rasr_test::CannedTlsServer;
using rasr_test::LogTail;

// Debug level for the scope of one flow, so that the header trace is written too.
class DebugLogging {
  public:
    // The old level is saved in the initialiser list, which runs before the body changes it. The
    // logger is reached through LogWrapper and shared, so the change holds for whatever logs
    // through it in the meantime, not only for the calling test.
    DebugLogging() : mPrevious(LogWrapper::logger()->level()) {
        LogWrapper::logger()->set_level(spdlog::level::debug);
    }
    // Runs however the scope is left, so a test that returns early on a failed ASSERT does not
    // leave debug logging on for the tests after it.
    ~DebugLogging() { LogWrapper::logger()->set_level(mPrevious); }

  private:
    spdlog::level::level_enum mPrevious;
};

// A file that can't be opened gives an empty string and no error, so callers that depend on the
// content have to check its size.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A real recording: "go forward ten meters", 16 kHz 16-bit mono.
const char* const kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Keeps the recorded order, spelling and repeats, which a map would lose; the signed request test
// compares all three.
std::vector<std::string> headerNames(const rasr_emulator::HttpRecord& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

// Returns the first header whose name matches in any case, or nullptr, so that an absent header
// can be told from an empty one. The pointer leads into the record and is good only as long as the
// record lives.
const std::string* findHeader(const rasr_emulator::HttpRecord& r, const std::string& name) {
    for (const auto& h : r.headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    }
    return nullptr;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HttpClientTest : public EmulatorFixture {
  protected:
    // The base class goes first, since the CA file path comes from its fixture. Tests that call
    // restart() set the CA file on the client again afterwards.
    void SetUp() override {
        EmulatorFixture::SetUp();
        mClient.setCaFile(caFile());
    }
    std::string tokenUrl() const { return httpsBase() + "/v3/auth/tokens"; }
    // Kept apart from the URL because a signed call needs both: the path alone goes into
    // RequestParams and the full URL into getRecog, and the two have to name the same resource.
    std::string recogPath() const { return "/v1/" + project() + "/asr/short-audio"; }
    std::string recogUrl() const { return httpsBase() + recogPath(); }
    // Reads the port at each call, so it follows the running emulator. The signed tests put this
    // value into the signed description, and it has to match the host and port of the URL.
    std::string hostPort() { return "127.0.0.1:" + std::to_string(emulator().port()); }

    // GoogleTest builds a new fixture object for each test, so a CA file set or emptied in one
    // test does not reach the next.
    RAsrHttpClient mClient;
};

TEST_F(HttpClientTest, TokenForGoodCredentialsWithTheTemplateBodyAndNothingLogged) {
    // Opened before the first request, so that the checks at the end cover the identity call and
    // the recognition call together.
    LogTail tail;
    std::string token;
    {
        // Debug level covers the identity call alone, the one whose reply headers carry the token.
        // The trace line with <redacted> that is looked for below is written here.
        DebugLogging debug;
        token = mClient.getUserToken(tokenUrl(), kUser, kPassword, kDomain, kProject);
    }
    // Has to stop the test: an empty token would make log.find(token) below return 0 instead of
    // npos and report a leak that never took place.
    ASSERT_FALSE(token.empty());

    // Taken before the recognition call further down, so the count of one covers the identity
    // request alone.
    const auto requests = emulator().httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v3/auth/tokens");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, expectedIdentityBody(kUser, kPassword, kDomain, kProject));
    ASSERT_NE(findHeader(r, "Content-Type"), nullptr);
    EXPECT_EQ(*findHeader(r, "Content-Type"), "application/json");
    EXPECT_EQ(findHeader(r, "X-Auth-Token"), nullptr);

    // The token is one the service accepts.
    const std::string audio = rasr_test::speech(500);
    // Compares with a text worked out from the same audio, so it shows both that the token was
    // accepted and that the audio arrived unchanged.
    EXPECT_EQ(mClient.getRecog(recogUrl(), token, recognitionRequest(audio)),
              rasr_test::probeText(audio));

    const std::string log = tail.text();
    EXPECT_NE(log.find("Get debug header x-subject-token <redacted>"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(HttpClientTest, WrongCredentialsGiveEmptyTokenAndTheErrorLineWithoutThePassword) {
    LogTail tail;
    // An unusual string, so that a hit in the log can only come from the password that was sent.
    const std::string wrong = "not-the-pass-Q7";
    EXPECT_EQ(mClient.getUserToken(tokenUrl(), kUser, wrong, kDomain, kProject), "");
    // Here the password is right and only the project differs. The real password therefore goes
    // out in a failing request too, which gives the last check on the log its meaning.
    EXPECT_EQ(mClient.getUserToken(tokenUrl(), kUser, kPassword, kDomain, "other-project"), "");

    const std::string log = tail.text();
    EXPECT_EQ(countOf(log, "[error] RAsrHttpClient:getUserToken:"), 2u) << log;
    EXPECT_NE(log.find("IAM get error httpcode 401 body {"), std::string::npos) << log;
    EXPECT_NE(log.find(rasr_emulator::kIamAuthCode), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(HttpClientTest, PasswordWithQuoteAndBackslashLogsIn) {
    // Read without the C++ escapes this is pa"ss\wo"rd\, 12 characters of which four need a JSON
    // escape, so 16 in the request. The closing backslash is the hardest one: sent raw, it would
    // escape the quote that ends the JSON string.
    const std::string password = "pa\"ss\\wo\"rd\\";
    restart([&](rasr_emulator::Config& c) {
        c.accounts.push_back({"bob", password, "dom \"b\"", "p1"});
    });
    // Set again after the restart, before the first call to the new emulator.
    mClient.setCaFile(caFile());
    const std::string token = mClient.getUserToken(tokenUrl(), "bob", password, "dom \"b\"", "p1");
    EXPECT_FALSE(token.empty());
    const auto requests = emulator().httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 201);
    // Escaped, not inserted raw: the template's length rule grows by one per escape.
    EXPECT_EQ(requests[0].body,
              expectedIdentityBody("bob", "pa\\\"ss\\\\wo\\\"rd\\\\", "dom \\\"b\\\"", "p1"));
}

TEST_F(HttpClientTest, HeaderMapOfARealReply) {
    std::stringstream body;
    Headers headers;
    long httpCode = 0;
    // Goes one level below getUserToken, to see the raw header map, body and status that the
    // higher calls work from. The empty token stands for a request without one.
    mClient.postJsonWithToken(tokenUrl(), expectedIdentityBody(kUser, kPassword, kDomain, kProject),
                              "", body, headers, httpCode);
    EXPECT_EQ(httpCode, 201);

    // The status line and the blank line that ends the block are kept whole.
    bool statusLine = false;
    // A line that is no "name: value" pair becomes a key as a whole, line end included, with the
    // value "ERROR header". For the status line that key starts with "HTTP/1.1 201" and ends in CR
    // LF; rfind(prefix, 0) == 0 is a starts-with test.
    for (const auto& kv : headers) {
        if (kv.first.rfind("HTTP/1.1 201", 0) == 0) {
            statusLine = true;
            EXPECT_EQ(kv.first.substr(kv.first.size() - 2), "\r\n");
            EXPECT_EQ(kv.second, "ERROR header");
        }
        EXPECT_EQ(kv.second.find_first_of("\r\n"), std::string::npos) << kv.first;
    }
    EXPECT_TRUE(statusLine);
    // The count comes before the lookup because operator[] on a map adds a missing key, which
    // would hide that the header was absent.
    ASSERT_EQ(headers.count("\r\n"), 1u);
    EXPECT_EQ(headers["\r\n"], "ERROR header");
    // Names are lower-cased, values trimmed.
    ASSERT_EQ(headers.count("x-subject-token"), 1u);
    EXPECT_FALSE(headers["x-subject-token"].empty());
    EXPECT_EQ(headers.count("X-Subject-Token"), 0u);
    // Ties the header to the bytes collected in the stream: a lost or doubled piece of the body
    // would make the two sizes differ.
    EXPECT_EQ(headers["content-length"], std::to_string(body.str().size()));

    rapidjson::Document d;
    d.Parse(body.str().c_str());
    ASSERT_FALSE(d.HasParseError());
    EXPECT_TRUE(d.HasMember("token"));
}

TEST_F(HttpClientTest, OneShotWithTokenAndWithSignatureGiveTheTranscript) {
    const std::string audio = readFile(kRecording);
    // Catches a missing recording, for which readFile returns an empty string, before the test
    // goes on to recognise nothing.
    ASSERT_GT(audio.size(), 10000u) << kRecording;
    const std::string content = recognitionRequest(audio);
    const std::string expected = rasr_test::probeText(audio);

    EXPECT_EQ(mClient.getRecog(recogUrl(), token(), content), expected);

    // The description has to match what is sent: the same method, host, path and body.
    // createSignature works on this object in place, so it must run before getRecog is given the
    // pointer.
    RequestParams request("POST", hostPort(), recogPath(), "", content);
    Signer signer(kAk, kSk);
    signer.createSignature(&request);
    EXPECT_EQ(mClient.getRecog(recogUrl(), &request, content), expected);

    const auto requests = emulator().httpRequests();
    // Two recognition calls and two records: token() leaves none of its own here.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].body, content);
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(requests[1].body, content);
    EXPECT_EQ(findHeader(requests[1], "X-Auth-Token"), nullptr);
    // The description's headers in their order, one content type among them. libcurl writes a
    // Host line of the caller's in place of its own, right behind the request line.
    std::vector<std::string> ours;
    // Drops the headers libcurl adds by itself. Host and content type are matched in any case, so
    // a second one under another spelling would show up as an extra entry and fail the comparison.
    for (const std::string& n : headerNames(requests[1])) {
        if (n == "Authorization" || n == "Host" || n == "X-Sdk-Date" ||
            strcasecmp(n.c_str(), "content-type") == 0 || strcasecmp(n.c_str(), "host") == 0) {
            ours.push_back(n);
        }
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"Host", "Authorization", "Content-type", "X-Sdk-Date"}));
    EXPECT_EQ(*findHeader(requests[1], "Host"), hostPort());
}

TEST_F(HttpClientTest, AMinuteOfAudioInOneRequest) {
    const std::string audio = rasr_test::speech(60000);
    EXPECT_EQ(mClient.getRecog(recogUrl(), token(), recognitionRequest(audio)),
              rasr_test::probeText(audio));
}

TEST_F(HttpClientTest, OneShotRecognisesTheWordsWithTheRealEngine) {
    // The other tests compare with a computed probe text; this one switches the engine so that the
    // words themselves are recognised.
    restart([](rasr_emulator::Config& c) { c.engine = rasr_emulator::Engine::Pocketsphinx; });
    mClient.setCaFile(caFile());
    const std::string text =
        mClient.getRecog(recogUrl(), token(), recognitionRequest(readFile(kRecording)));
    // Looks for one word only, so that small differences in the rest of the recognised sentence do
    // not matter.
    EXPECT_NE(text.find("forward"), std::string::npos) << text;
}

TEST_F(HttpClientTest, ErrorRepliesGiveCodeAndMessage) {
    LogTail tail;
    const std::string audio = rasr_test::speech(200);
    struct {
        const char* name;
        std::string token;
        std::string content;
        // The space belongs to the prefix: it parts the code from the message. A reply that holds
        // nothing beyond the prefix has no message, which the size check in the loop catches.
        std::string codePrefix;
    } const cases[] = {
        {"no credentials", "", recognitionRequest(audio),
         std::string(rasr_emulator::kAuthCode) + " "},
        {"unknown token", "not-a-token", recognitionRequest(audio),
         std::string(rasr_emulator::kAuthCode) + " "},
        {"expired token", emulator().issueToken(kUser, 0), recognitionRequest(audio),
         std::string(rasr_emulator::kAuthCode) + " "},
        {"body not JSON", token(), "not json", std::string(rasr_emulator::kBadRequestCode) + " "},
        {"no data", token(), R"({"config": {"audio_format": "pcm16k16bit"}})",
         std::string(rasr_emulator::kBadRequestCode) + " "},
    };
    for (const auto& c : cases) {
        const std::string text = mClient.getRecog(recogUrl(), c.token, c.content);
        EXPECT_EQ(text.rfind(c.codePrefix, 0), 0u) << c.name << ": " << text;
        EXPECT_GT(text.size(), c.codePrefix.size()) << c.name << ": no message";
    }

    // A signature by an unknown secret.
    const std::string content = recognitionRequest(audio);
    RequestParams request("POST", hostPort(), recogPath(), "", content);
    // The access key is the known one and the description matches the request, so the secret is
    // the only thing wrong.
    Signer signer(kAk, "wrong-secret");
    signer.createSignature(&request);
    const std::string text = mClient.getRecog(recogUrl(), &request, content);
    EXPECT_EQ(text.rfind(std::string(rasr_emulator::kAuthCode) + " ", 0), 0u) << text;

    // None of that is an unreadable reply.
    EXPECT_EQ(tail.text().find("TextClient get not json message"), std::string::npos);
}

TEST_F(HttpClientTest, VerificationStaysOn) {
    LogTail tail;
    const std::string audio = rasr_test::speech(200);

    // Without the emulator's CA the platform's roots do not vouch for it.
    RAsrHttpClient defaults;
    // A fresh client that never had setCaFile called, while mClient already trusts the emulator's
    // CA from SetUp.
    EXPECT_EQ(defaults.getUserToken(tokenUrl(), kUser, kPassword, kDomain, kProject), "");
    // Trusted CA, but a certificate issued for another host name.
    emulator().setFaults([] {
        rasr_emulator::Faults f;
        f.wrongHostCertificate = true;
        return f;
    }());
    EXPECT_EQ(mClient.getRecog(recogUrl(), token(), recognitionRequest(audio)), "");
    // Emptying the CA file goes back to the platform's roots.
    mClient.setCaFile("");
    // The wrong-host fault is taken away first, so that the failure of the next call can only come
    // from the missing CA.
    emulator().setFaults(rasr_emulator::Faults());
    EXPECT_EQ(mClient.getRecog(recogUrl(), token(), recognitionRequest(audio)), "");

    // No request was recorded for any of the three calls, so neither the password nor a token left
    // the client before verification had failed.
    EXPECT_TRUE(emulator().httpRequests().empty());
    const std::string log = tail.text();
    // One line for each of the three calls. The check after it rules out that they failed merely
    // because nothing was listening.
    EXPECT_EQ(countOf(log, "Error when curl_easy_perform "), 3u) << log;
    EXPECT_EQ(countOf(log, "Error when curl_easy_perform Couldn't connect"), 0u) << log;
}

TEST_F(HttpClientTest, SilentHandshakeFailsWithinTheTimeBound) {
    rasr_emulator::Faults f;
    f.silentHandshake = true;
    emulator().setFaults(f);
    LogTail tail;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(mClient.getUserToken(tokenUrl(), kUser, kPassword, kDomain, kProject), "");
    // An upper bound against a hang, not a speed check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_NE(tail.text().find("Error when curl_easy_perform Timeout was reached"),
              std::string::npos)
        << tail.text();
}

TEST_F(HttpClientTest, ConcurrentCallsOnOneClient) {
    const std::string tok = token();
    std::vector<std::string> audio, got(6);
    // All inputs are in place before a thread starts. Each has its own third argument, i + 1, so
    // that a reply handed to the wrong caller shows up as a wrong text.
    for (uint32_t i = 0; i < got.size(); ++i) audio.push_back(rasr_test::speech(100, 16000, i + 1));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is shared
        // by reference; each thread writes only got[i], and the vector is not resized, so no lock
        // is needed.
        threads.emplace_back([&, i] {
            // Even indexes send a token and odd ones a signature, so both kinds of call overlap on
            // the one client.
            if (i % 2 == 0) {
                got[i] = mClient.getRecog(recogUrl(), tok, recognitionRequest(audio[i]));
            } else {
                const std::string content = recognitionRequest(audio[i]);
                RequestParams request("POST", hostPort(), recogPath(), "", content);
                Signer signer(kAk, kSk);
                signer.createSignature(&request);
                got[i] = mClient.getRecog(recogUrl(), &request, content);
            }
        });
    }
    // Every thread is joined before the results are read, and before the locals they refer to go
    // away.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rasr_test::probeText(audio[i])) << i;
}

const auto reply = CannedTlsServer::reply;

TEST(HttpCannedReplies, UnreadableRecognitionRepliesGiveEmptyAndTheWarning) {
    struct {
        const char* name;
        std::string reply;
        // For the long case the reply is 6 + 9994 = 10000 bytes and the log shows the first 6 +
        // 194 = 200, then the full length. Where this is empty, only the fixed part of the message
        // is looked for.
        std::string loggedBody;
    } const cases[] = {
        {"html",
         reply("HTTP/1.1 502 Bad Gateway", "Content-Type: text/html\r\n",
               "<html><body>Bad Gateway</body></html>"),
         "<html><body>Bad Gateway</body></html>"},
        {"empty 200", reply("HTTP/1.1 200 OK", "", ""), ""},
        {"root array", reply("HTTP/1.1 200 OK", "", "[\"a\"]"), "[\"a\"]"},
        {"numeric code",
         reply("HTTP/1.1 400 Bad Request", "", R"({"error_code": 400, "error_msg": "m"})"),
         R"({"error_code": 400, "error_msg": "m"})"},
        // A long body is cut in the log, its length shown.
        {"long html", reply("HTTP/1.1 502 Bad Gateway", "", "<html>" + std::string(9994, 'h')),
         "<html>" + std::string(194, 'h') + "... (10000 bytes)\n"},
    };
    for (const auto& c : cases) {
        CannedTlsServer server(EmulatorFixture::certDir(), c.reply);
        ASSERT_NE(server.port(), 0);
        RAsrHttpClient client;
        client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
        LogTail tail;
        EXPECT_EQ(client.getRecog(server.url("/v1/p1/asr/short-audio"), "tok", "{}"), "") << c.name;
        // Exactly one request: an unreadable reply is not followed by a retry.
        EXPECT_EQ(server.requests(), 1) << c.name;
        const std::string log = tail.text();
        EXPECT_NE(log.find("[warning] RAsrHttpClient:getRecog:"), std::string::npos) << log;
        EXPECT_NE(log.find("TextClient get not json message " + c.loggedBody), std::string::npos)
            << c.name << ": " << log;
    }
}

TEST(HttpCannedReplies, TokenHeaderInAnyCaseLastOneWins) {
    const std::string body = R"({"token": {}})";
    // The two names differ only in case, so they meet in one lower-cased key and the later value
    // replaces the earlier. The spaces before tok-last are trimmed.
    CannedTlsServer server(
        EmulatorFixture::certDir(),
        reply("HTTP/1.1 201 Created", "x-subject-token: first\r\nX-SUBJECT-TOKEN:   tok-last\r\n",
              body));
    RAsrHttpClient client;
    client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
    EXPECT_EQ(client.getUserToken(server.url("/v3/auth/tokens"), "u", "p", "d", "p1"), "tok-last");
}

TEST(HttpCannedReplies, SuccessWithoutTokenHeaderIsAnError) {
    // The status alone is not enough: without the header there is no token to return, although the
    // code is 201 and the body is valid JSON.
    CannedTlsServer server(EmulatorFixture::certDir(),
                           reply("HTTP/1.1 201 Created", "", R"({"token": {}})"));
    RAsrHttpClient client;
    client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
    LogTail tail;
    EXPECT_EQ(client.getUserToken(server.url("/v3/auth/tokens"), "u", "p", "d", "p1"), "");
    EXPECT_NE(tail.text().find(
                  R"(IAM get code success 201 body {"token": {}} but no header x-subject-token)"),
              std::string::npos)
        << tail.text();
}

TEST(HttpCannedReplies, PeerSilentAfterTheHandshakeFailsWithinTheTimeBound) {
    // An empty canned reply: the handshake completes and the request is read, then nothing comes
    // back. The request count of 1 below shows that the call got past the handshake.
    CannedTlsServer server(EmulatorFixture::certDir(), "");
    RAsrHttpClient client;
    client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
    LogTail tail;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.getRecog(server.url("/v1/p1/asr/short-audio"), "tok", "{}"), "");
    // An upper bound against a hang, not a speed check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_NE(tail.text().find("Error when curl_easy_perform Timeout was reached"),
              std::string::npos)
        << tail.text();
}

TEST(HttpCannedReplies, LongIdentityReplyBodiesAreCutInTheLog) {
    // 11 characters before the filler and 2 after it make 20013 bytes, so the log has to show the
    // first 200 and then "... (20013 bytes)".
    const std::string body = "{\"error\": \"" + std::string(20000, 'e') + "\"}";
    const std::string shown =
        body.substr(0, 200) + "... (" + std::to_string(body.size()) + " bytes)";
    struct {
        std::string statusLine;
        // The newline at the end makes sure nothing else follows on the same log line.
        std::string logged;
    } const cases[] = {
        {"HTTP/1.1 401 Unauthorized", "IAM get error httpcode 401 body " + shown + "\n"},
        {"HTTP/1.1 201 Created",
         "IAM get code success 201 body " + shown + " but no header x-subject-token\n"},
    };
    for (const auto& c : cases) {
        CannedTlsServer server(EmulatorFixture::certDir(), reply(c.statusLine, "", body));
        RAsrHttpClient client;
        client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
        LogTail tail;
        EXPECT_EQ(client.getUserToken(server.url("/v3/auth/tokens"), "u", "p", "d", "p1"), "");
        EXPECT_NE(tail.text().find(c.logged), std::string::npos) << tail.text();
    }
}

enum class Call { Token, Recog, SignedRecog };

// Makes one call of the chosen kind with fixed arguments, so that the table of replies below can
// run against token, recognition and signed recognition alike.
std::string callOnce(RAsrHttpClient& client, Call call, const CannedTlsServer& server) {
    const std::string recogPath = "/v1/p1/asr/short-audio";
    switch (call) {
        case Call::Token:
            return client.getUserToken(server.url("/v3/auth/tokens"), "u", "p", "d", "p1");
        case Call::Recog:
            return client.getRecog(server.url(recogPath), "tok", "{}");
        case Call::SignedRecog: {
            RequestParams request("POST", "127.0.0.1:" + std::to_string(server.port()), recogPath,
                                  "", "{}");
            Signer signer("ak", "sk");
            signer.createSignature(&request);
            return client.getRecog(server.url(recogPath), &request, "{}");
        }
    }
    // Not empty on purpose: the callers expect "", so a value outside the enum would fail the test
    // instead of passing for a failed call.
    return "not called";
}

// One piece of an HTTP/1.1 chunked body: the size in hex, CR LF, the data, CR LF. "[" gives
// "1\r\n[\r\n", and 4096 bytes start with "1000\r\n". Only a chunk of size zero ends such a body,
// and the test never sends one.
std::string chunk(const std::string& data) {
    // Room to spare: a 64-bit size takes at most 16 hex digits, with CR LF and the closing zero 19
    // bytes.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HttpCannedReplies, EndlessOrOversizedRepliesEndTheCallWithOneErrorLine) {
    using std::chrono::milliseconds;
    // Leaves out the blank line that ends the headers, so that a case can add a header of its own
    // before closing the block.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    // With 4096 bytes a chunk, 8 chunks fill the identity limit of 32768 and 16 the recognition
    // limit of 65536; the next one goes over.
    const std::string endless = chunk(std::string(4096, '['));
    const std::string tooLarge = "Failed writing received data to disk/application (reply ";
    const std::string late = "Timeout was reached (the call's time limit of 1500 ms passed: ";
    struct {
        const char* name;
        Call call;
        // As the cases use it: the opening bytes, a piece to send again and again, and the pause
        // between pieces. An empty piece goes with an opening that is already a full reply.
        CannedReply reply;
        long timeoutMs;      // 0: the default
        std::string logged;  // what follows "Error when curl_easy_perform "
    } const cases[] = {
        {"endless recognition body",
         Call::Recog,
         {chunked + "\r\n", endless, {}},
         0,
         tooLarge + "body over the limit of 65536 bytes)"},
        {"endless signed recognition body",
         Call::SignedRecog,
         {chunked + "\r\n", endless, {}},
         0,
         tooLarge + "body over the limit of 65536 bytes)"},
        // The token has come, but a reply that never ends is no answer.
        {"endless identity body",
         Call::Token,
         {chunked + "X-Subject-Token: tok-NOT-LOGGED\r\n\r\n", endless, {}},
         0,
         tooLarge + "body over the limit of 32768 bytes)"},
        {"endless header lines",
         Call::Token,
         {"HTTP/1.1 201 Created\r\n", "X-Filler: " + std::string(100, 'f') + "\r\n", {}},
         0,
         tooLarge + "headers over the limit of 16384 bytes)"},
        {"a header line over libcurl's limit",
         Call::Token,
         {"HTTP/1.1 201 Created\r\nX-Subject-Token: " + std::string(200 << 10, 't') +
              "\r\nContent-Length: 0\r\n\r\n",
          "",
          {}},
         0,
         "Out of memory (a reply header line over libcurl's limit of 102400 bytes)"},
        {"recognition body drip",
         Call::Recog,
         {chunked + "\r\n", chunk("["), milliseconds(100)},
         1500,
         late + "Operation timed out after "},
        {"identity header drip",
         Call::Token,
         {"HTTP/1.1 201 Created\r\nX-Subject-Token: ", "t", milliseconds(100)},
         1500,
         late + "Operation timed out after "},
    };
    for (const auto& c : cases) {
        CannedTlsServer server(EmulatorFixture::certDir(), c.reply);
        ASSERT_NE(server.port(), 0);
        RAsrHttpClient client;
        client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
        // In order: identity body, recognition body, headers, as the expected messages show. A
        // filler header line has 112 bytes, so the 147th passes 16384. The single line of 204800
        // bytes meets libcurl's own limit of 102400 first, hence its different message.
        client.setReplyLimits(32768, 65536, 16384);
        // At one small piece every 100 ms, 1500 ms let through about 15 of them. That is far below
        // the size limits, so only the time limit can end the drip cases.
        client.setCallTimeoutMs(c.timeoutMs);
        LogTail tail;
        EXPECT_EQ(callOnce(client, c.call, server), "") << c.name;
        EXPECT_EQ(server.requests(), 1) << c.name;

        const std::string log = tail.text();
        // Together with the checks for warnings and "success" below: a broken-off reply is
        // reported once, as a transport error, and is not also treated as an unreadable or a
        // successful one.
        EXPECT_EQ(countOf(log, "[error]"), 1u) << c.name << ": " << log;
        EXPECT_NE(log.find("[error] RAsrHttpClient:"), std::string::npos) << c.name << ": " << log;
        EXPECT_NE(log.find("Error when curl_easy_perform " + c.logged), std::string::npos)
            << c.name << ": " << log;
        EXPECT_EQ(log.find("[warning]"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("success"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("tok-NOT-LOGGED"), std::string::npos) << c.name;
        // Ten of the letters that make up the token in two of the cases. Both the oversized line
        // and the drip, with about 15 letters by its end, would show such a run if the partial
        // token were logged.
        EXPECT_EQ(log.find("tttttttttt"), std::string::npos) << c.name;
        // Keeps the received data out of the messages: thousands of bytes have arrived in some
        // cases, yet no log line may reach 600 characters.
        for (const std::string& line : linesOf(log)) EXPECT_LT(line.size(), 600u) << line;
    }
}

TEST(HttpCannedReplies, DefaultBoundsLeaveRoomForLargeReplies) {
    // A large token beside a large identity body, whose start alone the client keeps.
    const std::string token = "tok-" + std::string(40 << 10, 'k');
    CannedTlsServer identity(
        EmulatorFixture::certDir(),
        reply("HTTP/1.1 201 Created", "X-Subject-Token: " + token + "\r\n",
              "{\"token\": {\"catalog\": \"" + std::string(3 << 20, 'c') + "\"}}"));
    // No setReplyLimits or setCallTimeoutMs here, since the defaults are what is tested. The same
    // client then serves both calls.
    RAsrHttpClient client;
    client.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
    EXPECT_EQ(client.getUserToken(identity.url("/v3/auth/tokens"), "u", "p", "d", "p1"), token);

    // A transcript of megabytes.
    const std::string text(6 << 20, 'w');
    CannedTlsServer recognition(
        EmulatorFixture::certDir(),
        reply("HTTP/1.1 200 OK", "", "{\"result\": {\"text\": \"" + text + "\"}}"));
    EXPECT_EQ(client.getRecog(recognition.url("/v1/p1/asr/short-audio"), "tok", "{}"), text);
}

}  // namespace
