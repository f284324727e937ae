// The Host header signed is the Host header sent, for every spelling of the service URI, on both
// transports: the streaming handshake that RAsrClient::startAKSK signs, and a one-shot request
// that an application describes from its URL and signs. The emulator recomputes each signature
// from the headers and the target it received, so an accepted request proves the match.

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/WebSocketClient.h>
#include <vessik/speech/signer.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/RunLog.h"
#include "transport/ServiceUri.h"

namespace {

using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrHttpClient;
using com::vessik::speech::STREAM_MODE;
using com::vessik::speech::WebSocketClient;
using com::vessik::speech::internal::parseServiceUri;
using com::vessik::speech::internal::ServiceUri;

using Fixture = EmulatorFixture;

template <typename Record>
std::string headerOf(const Record& r, const char* name) {
    std::string value = "<absent>";
    int count = 0;
    for (const auto& h : r.headers) {
        if (strcasecmp(h.first.c_str(), name) == 0) {
            value = h.second;
            ++count;
        }
    }
    return count > 1 ? "<" + std::to_string(count) + " times>" : value;
}

// One spelling of the service's address. "PORT" stands for the port the emulator listens on.
struct Row {
    const char* name;
    std::string listen;     // the emulator's address
    std::string authority;  // host and port as the application writes them
    std::string host;       // the Host header the service must receive
    std::string query;      // appended to the request's path, after "?"
};

std::string withPort(std::string text, uint16_t port) {
    const size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

class SignedHost : public ::testing::Test {
  protected:
    // False (with the reason) when the emulator cannot listen there.
    bool listen(const std::string& address, uint16_t port, std::string* error) {
        mEmulator.reset();
        rasr_emulator::Config c = Fixture::defaultConfig();
        c.listenAddress = address;
        c.port = port;
        mEmulator = std::make_unique<rasr_emulator::Emulator>(c);
        return mEmulator->start(error);
    }

    // The streaming client signs and opens the handshake; the emulator accepts it only when the
    // signature matches what it received.
    void streamSigned(const Row& row) {
        const std::string authority = withPort(row.authority, mEmulator->port());
        // The service host is scheme and authority; a query can only come in with it, ahead of
        // the path the client appends, so the query row names the whole endpoint there.
        const std::string base = "wss://" + authority +
                                 (row.query.empty() ? "" : "/v1/p1/rasr/short-stream?" + row.query);
        rasr_test::EventRecorder events;
        {
            RAsrClient client(row.name);
            ASSERT_TRUE(
                client.init(Fixture::kAk, Fixture::kSk, true, "", "p1", base, STREAM_MODE::_SHORT));
            client.setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                             "DEFAULT", "DEFAULT");
            client.setCaFile(Fixture::certDir() + "/ca.pem");
            client.setMessageHandler(events.callback());
            ASSERT_TRUE(client.startAKSK()) << row.name;
            EXPECT_TRUE(events.waitCount([](const rasr_test::Event& e) {
                return e.type == RAsrEvent::TYPE_CONNECTION_OPEN ||
                       e.type == RAsrEvent::TYPE_CONNECTION_FAIL;
            }));
        }
        EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 1u) << row.name;
        const auto records = mEmulator->connections();
        ASSERT_EQ(records.size(), 1u) << row.name;
        EXPECT_EQ(records[0].upgradeStatus, 101) << row.name;
        EXPECT_EQ(headerOf(records[0], "Host"), withPort(row.host, mEmulator->port())) << row.name;
        if (!row.query.empty()) {
            EXPECT_NE(records[0].requestLine.find("?" + row.query), std::string::npos)
                << records[0].requestLine;
        }
    }

    // The application describes the POST from its URL, as libcurl reads it, and signs it; the
    // description's Host goes out in place of libcurl's own. A token request to the same URL shows
    // that libcurl, left to itself, writes the same Host.
    void postSigned(const Row& row) {
        const std::string url = "https://" + withPort(row.authority, mEmulator->port()) +
                                "/v1/p1/asr/short-audio" +
                                (row.query.empty() ? "" : "?" + row.query);
        const ServiceUri target = parseServiceUri(url);
        ASSERT_TRUE(target.valid) << url;
        const std::string audio = rasr_test::speech(100);
        const std::string content = rasr_test::recognitionRequest(audio);
        RequestParams request("POST", target.hostHeader, target.path, target.query, content);
        Signer(Fixture::kAk, Fixture::kSk).createSignature(&request);

        RAsrHttpClient http;
        http.setCaFile(Fixture::certDir() + "/ca.pem");
        EXPECT_EQ(http.getRecog(url, &request, content), rasr_test::probeText(audio)) << url;
        std::stringstream body;
        std::map<std::string, std::string> headers;
        long status = 0;
        http.postJsonWithToken(url, content, mEmulator->issueToken(Fixture::kUser, 60), body,
                               headers, status);
        EXPECT_EQ(status, 200) << url;

        const auto records = mEmulator->httpRequests();
        ASSERT_EQ(records.size(), 2u) << url;
        const std::string expected = withPort(row.host, mEmulator->port());
        EXPECT_EQ(headerOf(records[0], "Host"), expected) << url;
        EXPECT_EQ(headerOf(records[1], "Host"), expected) << url << ": libcurl's own";
        EXPECT_EQ(records[0].target, target.resource) << url;
    }

    void runBoth(const Row& row, uint16_t port) {
        for (const bool streaming : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (streaming ? ", streaming" : ", one-shot"));
            std::string error;
            ASSERT_TRUE(listen(row.listen, port, &error)) << error;
            if (streaming) {
                streamSigned(row);
            } else {
                postSigned(row);
            }
        }
    }

    std::unique_ptr<rasr_emulator::Emulator> mEmulator;
};

TEST_F(SignedHost, EverySpellingOfTheAddressIsSignedAsSent) {
    const Row rows[] = {
        {"other port", "127.0.0.1", "127.0.0.1:PORT", "127.0.0.1:PORT", ""},
        {"IPv6 literal with port", "::1", "[::1]:PORT", "[::1]:PORT", ""},
        {"upper-case host", "127.0.0.1", "LOCALHOST:PORT", "LOCALHOST:PORT", ""},
        {"query", "127.0.0.1", "127.0.0.1:PORT", "127.0.0.1:PORT", "tag=a%20b&x=1"},
    };
    for (const Row& row : rows) runBoth(row, 0);
}

// The default port for wss and https is 443, which only a privileged process may take, and one
// at a time: without it the end-to-end check is skipped (the unit table of ServiceUri still checks
// the Host value that would be sent).
TEST_F(SignedHost, TheDefaultPortIsLeftOutOfHostWhetherWrittenOrNot) {
    // Builds of this tree tested side by side on one machine take turns at the port: each row
    // listens anew, and another run could take 443 in between.
    const int lock =
        ::open("/tmp/vessik-speech-test-port-443.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    std::string error;
    if (!listen("127.0.0.1", 443, &error) || !listen("::1", 443, &error)) {
        GTEST_SKIP() << error;
    }
    const Row rows[] = {
        {"default port implicit", "127.0.0.1", "127.0.0.1", "127.0.0.1", ""},
        {"default port explicit", "127.0.0.1", "127.0.0.1:443", "127.0.0.1", ""},
        {"IPv6 literal without port", "::1", "[::1]", "[::1]", ""},
        {"IPv6 literal, default port explicit", "::1", "[::1]:443", "[::1]", ""},
        {"upper-case host, default port explicit", "127.0.0.1", "LOCALHOST:443", "LOCALHOST", ""},
    };
    for (const Row& row : rows) runBoth(row, 443);
}

// An application driving the transport itself, with a description signed for another spelling of
// the host, learns why the service refuses it.
TEST_F(SignedHost, TransportNamesAHostSignedOtherwiseThanSent) {
    std::string error;
    ASSERT_TRUE(listen("127.0.0.1", 0, &error)) << error;
    const std::string sent = "127.0.0.1:" + std::to_string(mEmulator->port());
    RequestParams request("GET", "127.0.0.1:443", "/v1/p1/rasr/short-stream", "", "");
    Signer(Fixture::kAk, Fixture::kSk).createSignature(&request);

    rasr_test::EventRecorder events;
    WebSocketClient ws("elsewhere");
    ws.setCaFile(Fixture::certDir() + "/ca.pem");
    ws.setMessageHandler(events.callback());
    ASSERT_TRUE(ws.startAKSK("wss://" + sent + "/v1/p1/rasr/short-stream", &request, ""));
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    EXPECT_TRUE(
        rasr_test::logHas("WebSocketClient elsewhere request signed for Host 127.0.0.1:443 "
                          "but the handshake sends Host " +
                          sent));
    const auto records = mEmulator->connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].upgradeStatus, 401);
    EXPECT_EQ(headerOf(records[0], "Host"), sent);
}

}  // namespace
