// Transport failures that need no service: nothing listening, a peer that never answers, and
// requests the client refuses to send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>

#include "support/RunLog.h"

using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrHttpClient;
using Headers = std::map<std::string, std::string>;

namespace {

using rasr_test::LogTail;

// A loopback TCP socket bound to a free port; listening only when asked. The kernel completes
// the TCP handshake for a listening socket without an accept, so a listener that is never
// accepted from is a peer that connects and then never says a word.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(bool listen) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        if (listen) ::listen(mFd, 8);
    }
    ~LoopbackSocket() {
        if (mFd >= 0) ::close(mFd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    uint16_t port() const { return mPort; }

  private:
    int mFd = -1;
    uint16_t mPort = 0;
};

std::string url(uint16_t port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpTransport, NothingListeningLeavesOutputsAndLogsTheCause) {
    // Bound but not listening: connections to it are refused.
    LoopbackSocket closed(false);
    ASSERT_NE(closed.port(), 0);
    RAsrHttpClient client;
    LogTail tail;

    std::stringstream body;
    body << "before";
    Headers headers{{"kept", "v"}};
    long httpCode = 0;
    client.postJsonWithToken(url(closed.port(), "/x"), "{}", "tok", body, headers, httpCode);
    EXPECT_EQ(httpCode, 0);
    EXPECT_EQ(body.str(), "before");
    EXPECT_EQ(headers, (Headers{{"kept", "v"}}));

    EXPECT_EQ(client.getUserToken(url(closed.port(), "/v3/auth/tokens"), "alice", "pw-NOT-LOGGED",
                                  "d", "p"),
              "");
    EXPECT_EQ(client.getRecog(url(closed.port(), "/v1/p/asr/short-audio"), "tok", "{}"), "");

    const std::string log = tail.text();
    EXPECT_NE(log.find("[error] RAsrHttpClient:postJsonWithToken:"), std::string::npos) << log;
    EXPECT_NE(log.find("Error when curl_easy_perform Couldn't connect to server"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[error] RAsrHttpClient:getUserToken:"), std::string::npos) << log;
    // Each failed call says so once: no "success" for the identity call, no complaint about the
    // empty body of a reply that never came.
    size_t errors = 0;
    for (size_t at = log.find("[error]"); at != std::string::npos;
         at = log.find("[error]", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 3u) << log;
    EXPECT_EQ(log.find("success"), std::string::npos) << log;
    EXPECT_EQ(log.find("[warning]"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-NOT-LOGGED"), std::string::npos) << log;
}

TEST(HttpTransport, PeerThatNeverAnswersFailsWithinTheTimeBound) {
    LoopbackSocket silent(true);
    ASSERT_NE(silent.port(), 0);
    RAsrHttpClient client;
    LogTail tail;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.getRecog(url(silent.port(), "/v1/p/asr/short-audio"), "tok", "{}"), "");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A generous upper bound against a hang, not a speed check.
    EXPECT_LT(elapsed, std::chrono::seconds(120));

    const std::string log = tail.text();
    EXPECT_NE(log.find("Error when curl_easy_perform Timeout was reached"), std::string::npos)
        << log;
}

TEST(HttpTransport, SignedRequestGainsContentTypeEvenWhenTheTransferFails) {
    LoopbackSocket closed(false);
    RAsrHttpClient client;
    std::stringstream body;
    Headers headers;
    long httpCode = 0;

    RequestParams plain("POST", "127.0.0.1", "/v1/p/asr/short-audio", "", "{}");
    client.postJsonWithAKSK(url(closed.port(), "/x"), "{}", &plain, body, headers, httpCode);
    ASSERT_EQ(plain.getHeaders()->size(), 1u);
    EXPECT_EQ(plain.getHeaders()->begin()->getKey(), "Content-type");
    EXPECT_EQ(plain.getHeaders()->begin()->getValue(), "application/json");

    // A content type of the caller's own, in any case, stays and is the only one.
    RequestParams own("POST", "127.0.0.1", "/x", "", "{}");
    own.addHeader("CONTENT-TYPE", "application/json; charset=utf-8");
    client.postJsonWithAKSK(url(closed.port(), "/x"), "{}", &own, body, headers, httpCode);
    ASSERT_EQ(own.getHeaders()->size(), 1u);
    EXPECT_EQ(own.getHeaders()->begin()->getKey(), "CONTENT-TYPE");
    EXPECT_EQ(own.getHeaders()->begin()->getValue(), "application/json; charset=utf-8");
}

TEST(HttpTransport, RefusesRequestsThatCouldInjectOrEscape) {
    // Nothing listens: a request that did go out would log a refused connection.
    LoopbackSocket closed(false);
    RAsrHttpClient client;
    LogTail tail;
    std::stringstream body;
    Headers headers;
    long httpCode = 7;

    client.postJsonWithToken(url(closed.port(), "/x"), "{}", "tok\r\nX-Injected: 1", body, headers,
                             httpCode);
    RequestParams injected("POST", "127.0.0.1", "/x", "");
    injected.addHeader("X-Note", "a\nb");
    client.postJsonWithAKSK(url(closed.port(), "/x"), "{}", &injected, body, headers, httpCode);
    client.postJsonWithAKSK(url(closed.port(), "/x"), "{}", nullptr, body, headers, httpCode);
    // Only http and https: a file URL would hand a local file to the reply parser and the log.
    EXPECT_EQ(client.getRecog("file:///etc/hostname", "", "{}"), "");
    EXPECT_EQ(httpCode, 7);
    EXPECT_TRUE(body.str().empty());

    const std::string log = tail.text();
    size_t refused = 0;
    for (size_t at = log.find("Error header line with a line break, request not sent");
         at != std::string::npos;
         at = log.find("Error header line with a line break, request not sent", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, 2u) << log;
    EXPECT_NE(log.find("Error no request description, request not sent"), std::string::npos) << log;
    EXPECT_NE(log.find("Error when curl_easy_perform Unsupported protocol"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Couldn't connect"), std::string::npos) << log;
    EXPECT_EQ(log.find("X-Injected"), std::string::npos) << log;
}

}  // namespace
