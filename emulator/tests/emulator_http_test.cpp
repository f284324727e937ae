// The HTTPS endpoints: identity tokens and one-shot recognition, driven with libcurl.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/EmulatorFixture.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/Signing.h"
#include "support/WsTestClient.h"

using namespace rasr_test;

namespace {

// The identity v3 password request, scoped to a project by name.
std::string identityBody(const std::string& user, const std::string& password,
                         const std::string& domain, const std::string& project) {
    // The values are joined in as they are, without JSON escaping, so an argument must not contain
    // a quote or a backslash.
    return "{ \"auth\": { \"identity\": { \"password\": { \"user\": { \"name\": \"" + user +
           "\", \"password\": \"" + password + "\", \"domain\": { \"name\": \"" + domain +
           "\" } } }, \"methods\": [ \"password\" ] }, \"scope\": { \"project\": { \"name\": \"" +
           project + "\" } } } }";
}

// The format can be overridden so that a test can name one the emulator refuses, such as "mp3".
// The audio is encoded as base64 because it travels inside a JSON string.
std::string shortAudioBody(const std::string& audio, const std::string& format = "pcm16k16bit") {
    return "{\"config\": {\"audio_format\": \"" + format +
           "\", \"property\": \"english_16k_general\"}, \"data\": \"" + base64(audio) + "\"}";
}

// Base for the HTTPS tests. Requests go out through curlPost or a Python script, with either a
// token or a signature from signedPost(), and the tests check the reply and, where it matters,
// what emulator().httpRequests() recorded.
class HttpTest : public EmulatorFixture {
  protected:
    std::string tokensUrl() { return httpsBase() + "/v3/auth/tokens"; }
    std::string shortAudioPath() { return "/v1/" + project() + "/asr/short-audio"; }
    // Used as the host when signing, so it has to name the address the request is really sent to.
    std::string hostPort() { return "127.0.0.1:" + std::to_string(emulator().port()); }

    // Headers as the HTTP client sends a signed POST: every header of the request description,
    // Host included.
    Headers signedPost(const std::string& body, const Headers& extra = {}) {
        // The signature belongs to exactly this body and path: send the headers with the same
        // body, or the emulator answers 401. Entries in extra are handed to the signer, whereas
        // Content-type is added after signing and so is no part of what was signed.
        SignOptions o;
        o.method = "POST";
        o.host = hostPort();
        o.path = shortAudioPath();
        o.body = body;
        o.ak = kAk;
        o.sk = kSk;
        o.extra = extra;
        Headers h = signedHeaders(o, true);
        h.emplace_back("Content-type", "application/json");
        return h;
    }
};

TEST_F(HttpTest, TokenForKnownCredentialsOpensAStream) {
    const std::string body = identityBody(kUser, kPassword, kDomain, kProject);
    HttpResult r = curlPost(tokensUrl(), {{"Content-Type", "application/json"}}, body, caFile());
    ASSERT_EQ(r.status, 201) << r.error << r.body;
    const std::string* token = header(r.headers, "X-Subject-Token");
    // The pointer is null when the header is missing, so this must stop the test before the
    // dereferences below.
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(token->empty());
    rapidjson::Document d;
    d.Parse(r.body.c_str());
    ASSERT_TRUE(d.IsObject()) << r.body;
    EXPECT_STREQ(d["token"]["user"]["name"].GetString(), kUser);
    EXPECT_STREQ(d["token"]["user"]["domain"]["name"].GetString(), kDomain);
    EXPECT_STREQ(d["token"]["project"]["name"].GetString(), kProject);
    EXPECT_TRUE(d["token"]["expires_at"].IsString());
    EXPECT_EQ(r.body.find(*token), std::string::npos) << "the token belongs in the header only";

    WsTestClient c;
    // Using the token is the real proof that it is valid: a stream for the project opens with it.
    EXPECT_TRUE(
        c.connect(wssHost() + "/v1/p1/rasr/short-stream", {{"X-Auth-Token", *token}}, caFile()));

    const auto recs = emulator().httpRequests();
    // Two exchanges took place, but the WebSocket upgrade is kept among the connections, so only
    // the token request counts here.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].target, "/v3/auth/tokens");
    EXPECT_EQ(recs[0].body, body);
    EXPECT_EQ(recs[0].status, 201);
    EXPECT_NE(header(recs[0].headers, "Content-Type"), nullptr);
}

TEST_F(HttpTest, TokenRefusals) {
    // One refused request with the status and error code it must get. The first four bodies are
    // well formed but name a wrong user, password, domain or project and get 401. The others
    // cannot be used as a password request at all and get 400.
    struct Case {
        std::string name;
        std::string body;
        long status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"wrong password", identityBody(kUser, "guess", kDomain, kProject), 401,
         rasr_emulator::kIamAuthCode},
        {"unknown user", identityBody("bob", kPassword, kDomain, kProject), 401,
         rasr_emulator::kIamAuthCode},
        {"wrong domain", identityBody(kUser, kPassword, "other", kProject), 401,
         rasr_emulator::kIamAuthCode},
        {"other project", identityBody(kUser, kPassword, kDomain, "p2"), 401,
         rasr_emulator::kIamAuthCode},
        // No credentials needed to reach the parse: it must not recurse.
        {"nested 200,000 deep", std::string(200000, '['), 400, rasr_emulator::kIamBadRequestCode},
        {"not json", "user=alice", 400, rasr_emulator::kIamBadRequestCode},
        {"empty", "", 400, rasr_emulator::kIamBadRequestCode},
        {"no scope",
         "{\"auth\": {\"identity\": {\"methods\": [\"password\"], \"password\": {\"user\": "
         "{\"name\": \"alice\", \"password\": \"s3cret-pass\", \"domain\": {\"name\": "
         "\"example-domain\"}}}}}}",
         400, rasr_emulator::kIamBadRequestCode},
        {"other method",
         "{\"auth\": {\"identity\": {\"methods\": [\"token\"]}, \"scope\": {\"project\": "
         "{\"name\": \"p1\"}}}}",
         400, rasr_emulator::kIamBadRequestCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpResult r =
            curlPost(tokensUrl(), {{"Content-Type", "application/json"}}, k.body, caFile());
        EXPECT_EQ(r.status, k.status) << r.error << r.body;
        EXPECT_EQ(member(r.body, "error_code"), k.code) << r.body;
        EXPECT_FALSE(member(r.body, "error_msg").empty());
        // A refusal must not carry a token, whatever the reason for it.
        EXPECT_EQ(header(r.headers, "X-Subject-Token"), nullptr);
        // Holds also for the cases that never sent the right password, so the reply may neither
        // echo nor reveal it.
        EXPECT_EQ(r.body.find(kPassword), std::string::npos);
    }
}

TEST_F(HttpTest, ShortAudioWithTokenAndWithSignature) {
    // 50 + 400 + 600 + 100 = 1150 ms, with a long pause in the middle. The reply still has to hold
    // one text for the whole audio, not just for the part before or after the pause.
    const std::string audio = silence(50) + speech(400, 16000, 3) + silence(600) + speech(100);
    const std::string body = shortAudioBody(audio);

    HttpResult byToken =
        curlPost(httpsBase() + shortAudioPath(),
                 {{"Content-Type", "application/json"}, {"X-Auth-Token", token()}}, body, caFile());
    ASSERT_EQ(byToken.status, 200) << byToken.error << byToken.body;
    rapidjson::Document d;
    d.Parse(byToken.body.c_str());
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(std::string(d["result"]["text"].GetString()), probeText(audio));
    EXPECT_EQ(std::string(d["result"]["data"].GetString()), probeText(audio));
    EXPECT_TRUE(d["result"]["score"].IsNumber());
    EXPECT_FALSE(member(byToken.body, "trace_id").empty());

    // The same body is signed and sent, and must give the same text as the request with the token.
    HttpResult bySig = curlPost(httpsBase() + shortAudioPath(), signedPost(body), body, caFile());
    ASSERT_EQ(bySig.status, 200) << bySig.body;
    // Parsing again replaces the content of d, so nothing read below comes from the first reply.
    d.Parse(bySig.body.c_str());
    EXPECT_EQ(std::string(d["result"]["data"].GetString()), probeText(audio));
}

TEST_F(HttpTest, ShortAudioRefusals) {
    const std::string audio = speech(100);
    const std::string body = shortAudioBody(audio);
    // A valid body of the same form but with different audio, so only a check of the signature or
    // the hash can tell it from the first.
    const std::string other = shortAudioBody(speech(100, 16000, 99));
    // No key is set on this signer, as it serves only to compute payload hashes.
    Signer hashOnly;
    std::string otherCopy = other;
    const std::string otherHash = hashOnly.getHexHash(otherCopy);
    // Valid credentials, so the cases that use them get as far as the body, and their 400 is about
    // the body alone.
    const Headers tokenHeaders = {{"Content-Type", "application/json"}, {"X-Auth-Token", token()}};
    // One refused request: 401 where the credentials are missing or do not fit the body, 400 where
    // they are good and the body is not.
    struct Case {
        std::string name;
        Headers headers;
        std::string body;
        long status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"no credentials",
         {{"Content-Type", "application/json"}},
         body,
         401,
         rasr_emulator::kAuthCode},
        {"body other than signed", signedPost(body), other, 401, rasr_emulator::kAuthCode},
        // A declared payload hash must be the body's, or any body could ride on a signature.
        {"declared hash of another body", signedPost(body, {{"X-Sdk-Content-Sha256", otherHash}}),
         body, 401, rasr_emulator::kAuthCode},
        {"nested 200,000 deep", tokenHeaders, std::string(200000, '['), 400,
         rasr_emulator::kBadRequestCode},
        {"not json", tokenHeaders, "audio", 400, rasr_emulator::kBadRequestCode},
        {"no config", tokenHeaders, "{\"data\": \"AAAA\"}", 400, rasr_emulator::kBadRequestCode},
        {"bad format", tokenHeaders, shortAudioBody(audio, "mp3"), 400,
         rasr_emulator::kBadRequestCode},
        {"data not base64", tokenHeaders,
         "{\"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": \"x\"}, \"data\": \"@@\"}",
         400, rasr_emulator::kBadRequestCode},
        {"no audio", tokenHeaders,
         "{\"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": \"x\"}, \"data\": \"\"}",
         400, rasr_emulator::kBadRequestCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpResult r = curlPost(httpsBase() + shortAudioPath(), k.headers, k.body, caFile());
        EXPECT_EQ(r.status, k.status) << r.error << r.body;
        EXPECT_EQ(member(r.body, "error_code"), k.code) << r.body;
        EXPECT_FALSE(member(r.body, "error_msg").empty()) << r.body;
    }
    // A signed request whose declared hash is right is accepted.
    std::string bodyCopy = body;
    // The counterpart to the refused hash above: the same header with the matching hash passes, so
    // it was the mismatch that was refused and not the header.
    const Headers declared =
        signedPost(body, {{"X-Sdk-Content-Sha256", hashOnly.getHexHash(bodyCopy)}});
    EXPECT_EQ(curlPost(httpsBase() + shortAudioPath(), declared, body, caFile()).status, 200);
}

// An HTTP/1.1 client that keeps its connection (Python's http.client, as pooled clients do)
// sends each request after the previous reply. The emulator ends the connection after every
// reply, so each reply has to say so; the client then reconnects instead of writing into a
// connection that is going away ("socket hang up" / RemoteDisconnected).
TEST_F(HttpTest, KeepAliveClientGetsEveryReply) {
    // Sends five requests, twice over, through one HTTPSConnection. http.client opens a new
    // connection by itself when the last reply said "close", so a reply without that header would
    // make a later request fail or print another line.
    const std::string script = R"(
import http.client, ssl, sys
port, ca, token, identity, oneshot = sys.argv[1:6]
conn = http.client.HTTPSConnection("127.0.0.1", int(port), timeout=60,
                                   context=ssl.create_default_context(cafile=ca))
upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
requests = [("POST", "/v3/auth/tokens", identity, {"Content-Type": "application/json"}),
            ("POST", "/v1/p1/asr/short-audio", oneshot, {"X-Auth-Token": token}),
            ("GET", "/v1/p1/nothing", None, {}),
            ("GET", "/v1/p1/rasr/short-stream", None, upgrade),
            ("POST", "/v1/p1/asr/short-audio", "{", {})]
for method, path, body, headers in requests * 2:
    conn.request(method, path, body, headers)
    reply = conn.getresponse()
    reply.read()
    print(reply.status, reply.getheader("Connection"))
)";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before Python opens it.
    std::ofstream("keepalive.py") << script;
    const std::string identity = identityBody(kUser, kPassword, kDomain, kProject);
    // The JSON arguments contain spaces and double quotes, hence the single quotes for the shell.
    // No argument may then contain a single quote itself. Joining stderr to stdout puts a Python
    // traceback into the failure message.
    const std::string cmd = "python3 keepalive.py " + std::to_string(emulator().port()) + " '" +
                            caFile() + "' '" + token() + "' '" + identity + "' '" +
                            shortAudioBody(speech(100)) + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // The output was read to its end first, so the script cannot be stuck on a full pipe when
    // pclose waits for it.
    EXPECT_EQ(pclose(p), 0) << out;
    // In the order of the script's list: token, one-shot recognition, unknown path, upgrade
    // without a token, one-shot without credentials. The last one also has a broken body, "{", yet
    // gets 401, so credentials are checked before the body is parsed.
    const std::string once = "201 close\n200 close\n404 close\n401 close\n401 close\n";
    EXPECT_EQ(out, once + once);
    // Ten requests in all: four ordinary ones and one upgrade in each of the two rounds, which
    // makes 8 here and 2 below.
    EXPECT_EQ(emulator().httpRequests().size(), 8u);  // the two upgrades are connection records
    EXPECT_EQ(emulator().connections().size(), 2u);
}

// Framing faults are answered with 400 at once, not after the idle timeout (the fixture has
// none, so a request left waiting would meet the client's 30 s timeout instead).
TEST_F(HttpTest, BadFramingIsAnsweredAtOnce) {
    // Writes raw bytes to a TLS socket, since an HTTP library would not send such requests. The
    // first ends its lines with a bare LF. The second gives two lengths, 2 and 40, for a body of 2
    // bytes, so an emulator that believed the 40 would wait for 38 more. A timeout prints "no
    // answer".
    const std::string script = R"(
import socket, ssl, sys
port, ca = sys.argv[1:3]
post = b"POST /v3/auth/tokens HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
for raw in [b"GET /v1/p1/nothing HTTP/1.1\nHost: h\n\n",
            post + b"Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}"]:
    ctx = ssl.create_default_context(cafile=ca)
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(port)), timeout=30),
                         server_hostname="127.0.0.1") as s:
        s.sendall(raw)
        try:
            status = s.recv(4096).split(b"\r\n")[0].decode().split(" ")
        except socket.timeout:
            status = []
        print(status[1] if len(status) > 1 else "no answer")
)";
    std::ofstream("framing.py") << script;
    const std::string cmd =
        "python3 framing.py " + std::to_string(emulator().port()) + " '" + caFile() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    // One line for each raw request, holding the status code taken from the reply's first line.
    EXPECT_EQ(out, "400\n400\n");
}

TEST_F(HttpTest, UnknownEndpointsAndMethods) {
    HttpResult r = curlPost(httpsBase() + "/v1/p1/nothing", {}, "{}", caFile());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(member(r.body, "error_code"), rasr_emulator::kNotFoundCode);
    // The path exists, but only for WebSocket upgrades, so a plain POST gets 426 (Upgrade
    // Required) and not 404. The request carries no token, so this answer comes ahead of any 401.
    r = curlPost(httpsBase() + "/v1/p1/rasr/short-stream", {}, "{}", caFile());
    EXPECT_EQ(r.status, 426);
}

}  // namespace
