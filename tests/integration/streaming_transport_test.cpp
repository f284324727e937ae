// WebSocketClient against the emulator over real TLS on loopback, certificate verification on.

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/WebSocketClient.h>
#include <vessik/speech/signer.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/RunLog.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;

// Tests the WebSocket layer by itself: what its handshake sends, which event a refused one gives,
// and how replies change its status. The fixture makes clients that trust the emulator's authority
// and report to one recorder. Tests wait for an event or poll the status, then read the connection
// records. This layer knows nothing of recognitions, so tests write the START and END texts
// themselves. Where exact bytes from the peer matter, a canned TLS server takes the emulator's
// place, and the last test puts the recognition client on top of it.
const std::string kStart =
    "{\"command\":\"START\", \"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": "
    "\"english_16k_common\", \"add_punc\": \"no\", \"vad_head\": 10000, \"vad_tail\": 500, "
    "\"max_seconds\": 30, \"interim_results\": \"no\"} }";
const std::string kEnd = "{\"command\": \"END\", \"cancel\": false}";

using rasr_test::Event;
using Events = rasr_test::EventRecorder;

// Counts without regard to case, as HTTP header names demand. It catches a header sent twice,
// which headerValue would hide by returning the first match.
size_t headerCount(const rasr_emulator::ConnectionRecord& r, const std::string& name) {
    return std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
        return strcasecmp(h.first.c_str(), name.c_str()) == 0;
    });
}

// The marker tells a missing header from an empty one in the failure message.
std::string headerValue(const rasr_emulator::ConnectionRecord& r, const std::string& name) {
    for (const auto& h : r.headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "<absent>";
}

class Transport : public EmulatorFixture {
  protected:
    // With the default mode the path is /v1/p1/rasr/short-stream, the same one the signing test
    // signs.
    std::string uri(const std::string& mode = "short-stream") {
        return wssHost() + "/v1/" + project() + "/rasr/" + mode;
    }
    // Sets authority and callback before the test can call start, so the first handshake already
    // uses both.
    std::unique_ptr<WebSocketClient> transport(const std::string& key) {
        auto ws = std::make_unique<WebSocketClient>(key);
        ws->setCaFile(caFile());
        ws->setMessageHandler(events.callback());
        return ws;
    }
    // Polls, because an event seen by the recorder does not prove that the status has changed too.
    // Tests that write right after the handshake wait for the status with this.
    bool waitStatus(WebSocketClient& ws, int status) {
        return waitFor([&] { return ws.get_status() == status; });
    }
    Events events;
};

// Pins the request a token client sends: the exact request line, one token, one Host with its
// port, and no Authorization header beside the token.
TEST_F(Transport, TokenHandshakeCarriesTheTokenOnce) {
    const std::string tok = token();
    auto ws = transport("token-once");
    ASSERT_TRUE(ws->start(uri(), tok));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open"));
    ASSERT_TRUE(waitStatus(*ws, RAsrEvent::TYPE_CONNECTION_OPEN));
    EXPECT_TRUE(ws->isOk());
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].requestLine, "GET /v1/p1/rasr/short-stream HTTP/1.1");
    EXPECT_EQ(headerCount(records[0], "X-Auth-Token"), 1u);
    EXPECT_EQ(headerValue(records[0], "X-Auth-Token"), tok);
    EXPECT_EQ(headerCount(records[0], "Host"), 1u);
    EXPECT_EQ(headerValue(records[0], "Host"), "127.0.0.1:" + std::to_string(emulator().port()));
    EXPECT_EQ(headerCount(records[0], "Authorization"), 0u);
}

TEST_F(Transport, SignedHandshakeIsAcceptedAndCarriesTheSignedHeaders) {
    // Must be written exactly as the address in the URI: it is signed, and the server checks the
    // signature against the Host header it receives.
    const std::string host = "127.0.0.1:" + std::to_string(emulator().port());
    RequestParams request("GET", host, "/v1/p1/rasr/short-stream", "", "");
    Signer signer(kAk, kSk);
    signer.createSignature(&request);
    request.addHeader("X-Extra", "kept");  // headers added after signing go out unsigned

    auto ws = transport("signed");
    ASSERT_TRUE(ws->startAKSK(uri(), &request, ""));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.upgradeStatus, 101);
    EXPECT_EQ(headerCount(r, "Host"), 1u);
    EXPECT_EQ(headerValue(r, "Host"), host);
    EXPECT_EQ(headerValue(r, "content-length"), "0");
    EXPECT_EQ(headerValue(r, "X-Extra"), "kept");
    // The date is part of what was signed, as SignedHeaders below shows, so a second one would
    // leave open which of them counts.
    EXPECT_EQ(headerCount(r, "X-Sdk-Date"), 1u);
    EXPECT_EQ(headerCount(r, "Authorization"), 1u);
    const std::string auth = headerValue(r, "Authorization");
    // A prefix test, since the signature after it depends on the date.
    EXPECT_EQ(auth.rfind("SDK-HMAC-SHA256 Access=test-ak, SignedHeaders=host;x-sdk-date, "
                         "Signature=",
                         0),
              0u)
        << auth;
    EXPECT_EQ(auth.find(kSk), std::string::npos);
}

TEST_F(Transport, RefusedCredentialsGiveTheFailEvent) {
    struct Case {
        const char* name;
        std::string token;
    };
    // One token the emulator never issued and one that it did issue, with 0 as the second
    // argument. The client sees no difference between them: both give the fail event.
    const std::vector<Case> cases = {{"unknown", "not-a-token"},
                                     {"expired", emulator().issueToken(kUser, 0)}};
    for (const Case& c : cases) {
        Events ev;
        WebSocketClient ws(c.name);
        ws.setCaFile(caFile());
        ws.setMessageHandler(ev.callback());
        // True means only that the attempt was launched. The refusal comes later through the
        // callback.
        ASSERT_TRUE(ws.start(uri(), c.token)) << c.name;
        EXPECT_TRUE(ev.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail")) << c.name;
        // Read without waiting: by the time the fail event is delivered, the status must already
        // show the failure.
        EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_FAIL) << c.name;
        ws.close();
    }
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].upgradeStatus, 401);
    EXPECT_EQ(records[1].upgradeStatus, 401);
}

// Follows one session through every status up to the close and compares each message with what was
// written, in number, size and order.
TEST_F(Transport, MessagesGoOutWholeAndTheCloseCodeIs1001) {
    auto ws = transport("messages");
    ASSERT_TRUE(ws->start(uri(), token()));
    ASSERT_TRUE(waitStatus(*ws, RAsrEvent::TYPE_CONNECTION_OPEN));
    ws->writeText(kStart);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    // Every byte is 5 and none is zero, so the probe engine takes all of it as speech.
    std::vector<char> audio(3200, 5);
    ws->write(audio.data(), audio.size());
    ws->write(audio.data(), audio.size());
    // This layer does send an empty message, and the 0 in the recorded sizes shows it. Leaving
    // empty audio out is the work of the recognition client above it.
    ws->write(audio.data(), 0);
    ws->writeText(kEnd);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    ASSERT_TRUE(waitStatus(*ws, RAsrEvent::TYPE_SENTENCEEND));
    ws->close();
    // Checked without waiting, because close must have set the status by the time it returns.
    EXPECT_EQ(ws->get_status(), RAsrEvent::TYPE_CONNECTION_CLOSE);
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE, "session close"));

    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    const auto r = emulator().connections().at(0);
    EXPECT_EQ(r.texts, (std::vector<std::string>{kStart, kEnd}));
    EXPECT_EQ(r.binarySizes, (std::vector<size_t>{3200, 3200, 0}));
    EXPECT_EQ(r.closeCode, 1001);
    EXPECT_EQ(r.closeReason, "");
    // The probe engine recognised exactly the bytes written.
    std::vector<char> both(audio);
    // The two pieces as one block of 6400 bytes; the empty message adds nothing to the checksum.
    both.insert(both.end(), audio.begin(), audio.end());
    char expected[64];
    snprintf(expected, sizeof expected, "FINAL bytes=6400 crc32=%08x",
             rasr_emulator::crc32(both.data(), both.size()));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, expected));
}

// In each case TLS must fail on the client's side, and the application must hear of it as a normal
// connection failure without any open event before it.
TEST_F(Transport, CertificateProblemsGiveTheFailEvent) {
    struct Case {
        const char* name;
        // Changes the emulator's configuration before it is started again for this case.
        std::function<void(rasr_emulator::Config&)> server;
        // False leaves the client without the emulator's authority, so the chain cannot be
        // verified although the certificate itself fits the address.
        bool ownCa;
    };
    const std::vector<Case> cases = {
        {"certificate_for_another_host",
         [](rasr_emulator::Config& c) { c.faults.wrongHostCertificate = true; }, true},
        // Chain trusted, but the server's address is not one the certificate names.
        {"address_not_in_certificate",
         [](rasr_emulator::Config& c) { c.listenAddress = "127.0.0.2"; }, true},
        {"untrusted_authority", [](rasr_emulator::Config&) {}, false},
    };
    for (const Case& c : cases) {
        // A fresh emulator for each case, so the empty record list at the end speaks for that case
        // alone.
        restart(c.server);
        Events ev;
        WebSocketClient ws(c.name);
        if (c.ownCa) ws.setCaFile(caFile());
        ws.setMessageHandler(ev.callback());
        // Follows the listening address of the case; otherwise the client would fail for want of a
        // server and not because of the certificate.
        const std::string address =
            config().listenAddress == "127.0.0.2" ? "wss://127.0.0.2:" : "wss://127.0.0.1:";
        ASSERT_TRUE(ws.start(
            address + std::to_string(emulator().port()) + "/v1/p1/rasr/short-stream", token()))
            << c.name;
        EXPECT_TRUE(ev.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail")) << c.name;
        for (const Event& e : ev.all()) {
            EXPECT_NE(e.type, RAsrEvent::TYPE_CONNECTION_OPEN) << c.name;
        }
        ws.close();
        // The client leaves during the TLS handshake, so no upgrade request, and no token in it,
        // reaches the emulator.
        EXPECT_TRUE(emulator().connections().empty()) << c.name;
    }
}

// The other tests connect by address. This one makes sure that a name in the URI is compared with
// the names in the certificate.
TEST_F(Transport, HostNameInTheUriIsVerifiedByName) {
    auto ws = transport("by-name");
    ASSERT_TRUE(ws->start(
        "wss://localhost:" + std::to_string(emulator().port()) + "/v1/p1/rasr/short-stream",
        token()));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
}

// TLS succeeds here and the HTTP upgrade is refused, so unlike a certificate problem it leaves a
// record with a status.
TEST_F(Transport, RefusedUpgradeGivesTheFailEvent) {
    restart([](rasr_emulator::Config& c) { c.faults.refuseUpgradeStatus = 503; });
    auto ws = transport("refused-upgrade");
    ASSERT_TRUE(ws->start(uri(), token()));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    EXPECT_EQ(emulator().connections().at(0).upgradeStatus, 503);
    // The log says what the service said, not only that the status was not 101.
    EXPECT_TRUE(rasr_test::logHas(
        "WebSocketClient Fail connection error message Invalid HTTP status. (HTTP status 503, "
        "body \"{\"error_code\":\"RASR.503\",\"error_msg\":\"upgrade refused (fault "
        "injection)\"}\") refused-upgrade"));
}

// Builds a complete HTTP answer. Without the length header only the end of the connection marks
// the end of the body, which the no-length case uses.
std::string refusal(int status, const std::string& body, bool withLength = true) {
    return "HTTP/1.1 " + std::to_string(status) + " Refused\r\n" +
           (withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
           "Connection: close\r\n\r\n" + body;
}

// The log line of a refused handshake carries the status and what the body said, cut, with
// nothing in it that a terminal acts on and none of the request's credentials, even when the
// server repeats them.
TEST_F(Transport, RefusedHandshakeLogsTheStatusAndASafeExcerptOfTheBody) {
    struct Case {
        // Also the client's key, which ends its log line; the search below finds the line by it,
        // so names must differ between cases.
        const char* name;
        bool signed_;
        // Receives the head of the client's request and returns the whole answer, which lets a
        // case send the request's own credentials back.
        std::function<std::string(const std::string&)> answer;
        // Empty where the answer repeats the request: its text changes with every run, so those
        // cases are checked by their parts.
        std::string logged;  // what follows "Invalid HTTP status. "
    };
    const std::string json = "{\"error_code\":\"X.1\",\"error_msg\":\"no\"}";
    // The length is given because the text holds a zero byte: 11 bytes up to \x07 and 12 after it
    // make 23. The literal is split there because \x07b would be read as one longer hex number.
    // The tail holds a control character, a direction override and a stray byte, each logged as a
    // single question mark, and then a valid letter that must survive.
    const std::string hostile = std::string(
                                    "a\x1b]0;title\x07"
                                    "b\x1b[31mc\r\nd\0e",
                                    23) +
                                "\xc2\x9b\xe2\x80\xae\xff\xc3\xbc";
    // The long case sends 10000 characters and expects 300 of them followed by the full size. The
    // case without a length expects an empty excerpt even though a body was sent.
    const Case cases[] = {
        {"json", false, [&](const std::string&) { return refusal(401, json); },
         "(HTTP status 401, body \"" + json + "\")"},
        {"controls", false, [&](const std::string&) { return refusal(403, hostile); },
         "(HTTP status 403, body \"a?]0;title?b?[31mc??d?e???\xc3\xbc\")"},
        {"long", false, [](const std::string&) { return refusal(500, std::string(10000, 'x')); },
         "(HTTP status 500, body \"" + std::string(300, 'x') + "... (10000 bytes)\")"},
        {"no-length", false, [](const std::string&) { return refusal(502, "ignored", false); },
         "(HTTP status 502, body \"\")"},
        {"echoes-token", false, [](const std::string& head) { return refusal(401, head); }, ""},
        // The whole request, then the signature alone.
        {"echoes-signature", true,
         [](const std::string& head) {
             // "Signature=" has 10 characters, so this is where the value starts; it runs up to
             // the carriage return that ends the header line. Sent back alone, it shows that
             // masking does not depend on the header text around it.
             const size_t at = head.find("Signature=") + 10;
             return refusal(401, head + head.substr(at, head.find('\r', at) - at));
         },
         ""},
    };
    const std::string tok = token();
    for (const Case& c : cases) {
        rasr_test::CannedTlsServer server(certDir(), c.answer);
        ASSERT_NE(server.port(), 0);
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        const std::string target = "wss://" + host + "/v1/p1/rasr/short-stream";
        RequestParams request("GET", host, "/v1/p1/rasr/short-stream", "", "");
        // Signed in every case, though only one case sends it. The others just keep a signature at
        // hand for the check at the end.
        Signer signer(kAk, kSk);
        signer.createSignature(&request);
        std::string authorization;
        for (const Header& h : *request.getHeaders()) {
            if (h.getKey() == "Authorization") authorization = h.getValue();
        }
        Events ev;
        {
            // Lives in a block of its own, so the client is destroyed before its log line is
            // looked for.
            WebSocketClient ws(c.name);
            ws.setCaFile(caFile());
            ws.setMessageHandler(ev.callback());
            ASSERT_TRUE(c.signed_ ? ws.startAKSK(target, &request, "") : ws.start(target, tok));
            ASSERT_TRUE(ev.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail")) << c.name;
        }
        std::string line;
        const std::string log = rasr_test::runLog();
        const std::string marker = "Fail connection error message Invalid HTTP status. ";
        // Goes through every refusal in the log, since earlier cases and tests may have left some
        // too, and keeps the last one that ends with this client's name.
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const size_t end = log.find('\n', at);
            const std::string l = log.substr(at + marker.size(), end - at - marker.size());
            // The size check comes first because the subtraction below is unsigned and would wrap
            // for a line shorter than the name. For the name json, a line must end in " json".
            if (l.size() > strlen(c.name) &&
                l.compare(l.size() - strlen(c.name) - 1, std::string::npos,
                          " " + std::string(c.name)) == 0) {
                line = l;
            }
        }
        ASSERT_FALSE(line.empty()) << c.name;
        if (!c.logged.empty()) {
            EXPECT_EQ(line, c.logged + " " + c.name);
        } else {
            // The body is the request itself, so the excerpt must begin with its request line:
            // masking takes out the credentials and not the whole body.
            EXPECT_EQ(line.rfind("(HTTP status 401, body \"GET /v1/p1/rasr/short-stream", 0), 0u)
                << line;
            EXPECT_NE(line.find("***"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find(tok), std::string::npos) << c.name;
        // The signature is the last field of the header, so it is what follows the last equals
        // sign: "..., Signature=ab12" gives ab12.
        const std::string signature = authorization.substr(authorization.rfind('=') + 1);
        EXPECT_EQ(line.find(signature), std::string::npos) << c.name;
        // Bounds the whole line, so masking and the cut must both have been applied to long
        // bodies.
        EXPECT_LT(line.size(), 600u) << c.name;
    }
}

TEST_F(Transport, DestructionDuringANeverAnsweredHandshakeIsBounded) {
    restart([](rasr_emulator::Config& c) { c.faults.silentHandshake = true; });
    auto ws = transport("silent");
    ASSERT_TRUE(ws->start(uri(), token()));
    // start returns before the handshake is over, and the status shows this state until the server
    // answers.
    EXPECT_EQ(ws->get_status(), RAsrEvent::TYPE_CONNECTION_PRECONNECT);
    const auto t0 = std::chrono::steady_clock::now();
    ws.reset();
    // Generous against a hang; the handshake alone would take websocketpp's own timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

// A reply that is not JSON is told to the application with the type of a failed connection and
// code 1, but the connection itself goes on.
TEST_F(Transport, NonJsonReplyGivesTheCodeOneFailEvent) {
    restart([](rasr_emulator::Config& c) { c.faults.badReplies = "non-json"; });
    auto ws = transport("non-json");
    ASSERT_TRUE(ws->start(uri(), token()));
    ASSERT_TRUE(waitStatus(*ws, RAsrEvent::TYPE_CONNECTION_OPEN));
    ws->writeText(kStart);
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    const auto all = events.all();
    // Cannot come back empty-handed, because the wait above has already seen such an event; the
    // result may therefore be used directly.
    const auto fail = std::find_if(all.begin(), all.end(), [](const Event& e) {
        return e.type == RAsrEvent::TYPE_CONNECTION_FAIL;
    });
    EXPECT_EQ(fail->code, 1);
    EXPECT_FALSE(fail->text.empty());
    // The status is left alone: the connection still counts as open.
    EXPECT_EQ(ws->get_status(), RAsrEvent::TYPE_CONNECTION_OPEN);
}

class OddReplies : public Transport, public ::testing::WithParamInterface<const char*> {};

// Each reply shape is valid JSON that does not look as expected. The proof is indirect: the answer
// to END can only arrive if the thread that handled the odd reply is still running.
TEST_P(OddReplies, WorkerKeepsRunning) {
    const std::string shape = GetParam();
    restart([&](rasr_emulator::Config& c) { c.faults.badReplies = shape; });
    auto ws = transport("odd-" + shape);
    ASSERT_TRUE(ws->start(uri(), token()));
    ASSERT_TRUE(waitStatus(*ws, RAsrEvent::TYPE_CONNECTION_OPEN));
    // The reply to START has an unexpected shape; the worker must still answer what follows.
    ws->writeText(kStart);
    ws->writeText(kEnd);
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
    ws->close();
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_CLOSE));
}

INSTANTIATE_TEST_SUITE_P(Shapes, OddReplies,
                         ::testing::Values("root-array", "numeric-error-code",
                                           "segment-without-result", "unknown-resp-type"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             // gtest does not accept a hyphen in a test name, so root-array
                             // becomes root_array.
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// A WebSocket peer that upgrades whatever asks, then says `texts` (one text frame each) and
// keeps the line open with pings until the client leaves.
rasr_test::CannedReply upgradeAndSay(const std::string& request,
                                     const std::vector<std::string>& texts) {
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name) + name.size();
    // The WebSocket standard fixes this: the client's key followed by a constant GUID, hashed with
    // SHA-1 and written in base64. A client refuses the upgrade if the answer does not match its
    // key.
    const std::string key =
        request.substr(at, request.find('\r', at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // Base64 turns each 3 bytes or part of them into 4 characters: 20 bytes give 4 * 7 = 28.
    // EVP_EncodeBlock also writes a zero byte after them, which falls on the string's own
    // terminator.
    std::string accept(4 * ((SHA_DIGEST_LENGTH + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&accept[0]), digest, SHA_DIGEST_LENGTH);
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    for (const std::string& t : texts) {
        // 0x81 marks a complete text message in one frame.
        head += '\x81';
        // One byte holds the length only up to 125; larger values announce a longer length field.
        // The mask bit stays clear, as frames from a server are not masked.
        head += static_cast<char>(t.size());  // short texts only
        head += t;
    }
    // The second part is a ping without content. Its length is given because its second byte is
    // zero and would otherwise end the literal.
    return {head, std::string("\x89\x00", 2), std::chrono::milliseconds(100)};
}

// A result the service still sends after its ERROR does not make the connection usable again:
// the next piece of audio rebuilds it (a second connection reaches the peer, which fails that
// one the same way), and close does not wait for a recognition on it.
TEST_F(Transport, AResultAfterAnErrorLeavesTheConnectionFailed) {
    // Sent in this order right after the upgrade, without waiting for the client to write. The
    // RESULT stands last on purpose: it must not undo the failure that the ERROR left.
    const std::vector<std::string> replies = {
        R"({"resp_type":"START","trace_id":"t1"})",
        R"({"resp_type":"ERROR","trace_id":"t1","error_code":"X.1","error_msg":"no"})",
        R"({"resp_type":"RESULT","trace_id":"t1","segments":[{"is_final":true,"result":{"text":"abc"}}]})"};
    rasr_test::CannedTlsServer server(
        certDir(), [&](const std::string& request) { return upgradeAndSay(request, replies); });
    ASSERT_NE(server.port(), 0);
    // The recognition client and not the bare transport, since the decision to rebuild on a write
    // is made there.
    com::vessik::speech::RAsrClient c("error-then-result");
    ASSERT_TRUE(c.init("", "", false, token(), project(),
                       "wss://127.0.0.1:" + std::to_string(server.port()),
                       com::vessik::speech::_SHORT));
    c.setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                "DEFAULT");
    c.setCaFile(caFile());
    c.setMessageHandler(events.callback());
    ASSERT_TRUE(c.start());
    // The acknowledgement, the error and the result each come as an event of the recognition.
    ASSERT_TRUE(waitFor([&] { return events.count(RAsrEvent::TYPE_SENTENCESTART) >= 3; }));
    // Meets the failed connection, so its content does not matter; it only has to set off the
    // rebuild.
    c.writeAudio(std::string(3200, '\0'));
    ASSERT_TRUE(waitFor([&] { return server.requests() == 2; }));
    // Three events for each connection. Waiting for six makes sure that the second connection has
    // also seen its error and the late result before close is timed.
    ASSERT_TRUE(waitFor([&] { return events.count(RAsrEvent::TYPE_SENTENCESTART) >= 6; }));
    const auto closing = std::chrono::steady_clock::now();
    c.close();
    // No 20 s wait for the recognition: what close spends is the closing handshake that this
    // peer never answers (bounded at 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
}

}  // namespace
