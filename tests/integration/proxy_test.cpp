// Both transports through a real HTTP CONNECT proxy (tinyproxy on loopback): the tunnels the
// proxy opened are counted in its own log, and the emulator's certificate is verified inside the
// tunnel as on a direct connection. Without an explicit setting the environment's proxy variables
// are ignored; refusals by the proxy give the fail event and name the reason in the log; the
// proxy's credentials never reach the log or its sink.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RAsrRuntime.h>

#include "common/RandomHex.h"
#include "support/CannedProxy.h"
#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/ProcessCounts.h"
#include "support/RunLog.h"
#include "support/StreamWatch.h"
#include "support/TinyProxy.h"

namespace {

using com::vessik::speech::LogOptions;
using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrHttpClient;
using com::vessik::speech::STREAM_MODE;
using rasr_test::CannedProxy;
using rasr_test::TinyProxy;

const std::string kPiece = rasr_test::speech(100);

// The proxy variables libcurl (and many tools) would follow, all pointed at `url`.
class ProxyEnvironment {
  public:
    explicit ProxyEnvironment(const std::string& url, const std::string& noProxy = "") {
        for (const char* name : kNames) setenv(name, url.c_str(), 1);
        if (!noProxy.empty()) {
            setenv("no_proxy", noProxy.c_str(), 1);
            setenv("NO_PROXY", noProxy.c_str(), 1);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }

  private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy", "ALL_PROXY"};
};

class ProxyTest : public EmulatorFixture {
  protected:
    std::unique_ptr<RAsrClient> client(const std::string& key, const std::string& proxy) {
        auto c = std::make_unique<RAsrClient>(key);
        EXPECT_TRUE(c->init("", "", false, token(), project(), wssHost(), STREAM_MODE::_SHORT));
        c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "DEFAULT");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        if (!proxy.empty()) {
            EXPECT_TRUE(c->setProxy(proxy));
        }
        return c;
    }

    // One recognition from open to its end, then close. Without `launch` the first write
    // rebuilds the connection that an earlier close ended.
    void streamOnce(RAsrClient& c, const std::string& key, bool launch = true) {
        events.clear();
        if (launch) {
            ASSERT_TRUE(c.start());
        }
        ASSERT_TRUE(watch.writeUntilSent(c, key, kPiece));
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "session open"));
        c.send_end();
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
        c.close();
    }

    std::string tokenOver(RAsrHttpClient& http) {
        return http.getUserToken(httpsBase() + "/v3/auth/tokens", kUser, kPassword, kDomain,
                                 kProject);
    }

    int port() { return emulator().port(); }

    rasr_test::EventRecorder events;
    rasr_test::StreamWatch watch;
};

TEST_F(ProxyTest, BothTransportsTunnelThroughTheProxyAndNothingElse) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();

    RAsrHttpClient http;
    http.setCaFile(caFile());
    ASSERT_TRUE(http.setProxy(proxy.url()));
    EXPECT_FALSE(tokenOver(http).empty());
    EXPECT_EQ(proxy.tunnelsTo(port()), 1u);

    auto c = client("via-proxy", proxy.url());
    streamOnce(*c, "via-proxy");
    EXPECT_EQ(proxy.tunnelsTo(port()), 2u);
    // A rebuilt connection keeps the setting.
    streamOnce(*c, "via-proxy", false);
    EXPECT_EQ(proxy.tunnelsTo(port()), 3u);
    EXPECT_EQ(proxy.requests(), 3u) << proxy.log();
    EXPECT_EQ(emulator().connections().size(), 2u);
}

TEST_F(ProxyTest, BasicAuthCredentialsGoToTheProxyAndNeverToTheLog) {
    const std::string user = "u" + com::vessik::speech::internal::randomHex(6);
    const std::string password = "p" + com::vessik::speech::internal::randomHex(12);
    TinyProxy proxy({user, password});
    ASSERT_TRUE(proxy.started()) << proxy.error();
    std::string sinkText;
    std::mutex sinkMutex;
    // The sink refers to this test's locals: the defaults are back before they go.
    struct DefaultLogAtEnd {
        ~DefaultLogAtEnd() { LogWrapper::setOptions(LogOptions()); }
    } restore;
    LogOptions options;
    options.level = spdlog::level::debug;
    options.alsoToFile = true;
    options.sink = [&](spdlog::level::level_enum, const std::string& text) {
        std::lock_guard<std::mutex> lock(sinkMutex);
        sinkText += text + "\n";
    };
    ASSERT_TRUE(LogWrapper::setOptions(options));

    RAsrHttpClient http;
    http.setCaFile(caFile());
    ASSERT_TRUE(http.setProxy(proxy.url()));
    EXPECT_FALSE(tokenOver(http).empty());
    auto c = client("auth", proxy.url());
    streamOnce(*c, "auth");
    EXPECT_EQ(proxy.tunnelsTo(port()), 2u);

    // Wrong credentials: the proxy refuses both.
    const std::string wrong = proxy.urlWith(user, password + "x");
    ASSERT_TRUE(http.setProxy(wrong));
    EXPECT_EQ(tokenOver(http), "");
    auto refused = client("auth-wrong", wrong);
    events.clear();
    ASSERT_TRUE(refused->start());
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    refused.reset();

    const std::string basic = rasr_test::base64(user + ":" + password);
    // Flushing the log takes the log's lock, which the sink runs under: not with sinkMutex held.
    const std::string fileText = rasr_test::runLog();
    std::lock_guard<std::mutex> lock(sinkMutex);
    for (const std::string& where : {fileText, sinkText}) {
        EXPECT_EQ(where.find(password), std::string::npos) << where;
        EXPECT_EQ(where.find(basic), std::string::npos) << where;
        EXPECT_EQ(where.find(user + ":"), std::string::npos) << where;
        // tinyproxy answers wrong credentials with 401 (missing ones with 407).
        EXPECT_NE(where.find("which answered HTTP 401"), std::string::npos) << where;
        EXPECT_NE(where.find("CONNECT tunnel failed, response 401"), std::string::npos) << where;
    }
}

// What the proxy does, and what the log must then name.
struct Refusal {
    const char* name;
    bool requireAuth;     // the proxy asks for credentials that the client does not send
    bool otherPortOnly;   // the proxy tunnels to another port only
    bool nothingListens;  // no proxy at the address
    const char* streamReason;
    const char* httpReason;
    // What the fail event says.
    com::vessik::speech::RAsrFailure::Kind kind;
    int status;
};

TEST_F(ProxyTest, RefusingProxyGivesTheFailEventAndTheReason) {
    using Failure = com::vessik::speech::RAsrFailure;
    const std::vector<Refusal> cases = {
        {"407", true, false, false, "which answered HTTP 407", "tunnel failed, response 407",
         Failure::ProxyRefused, 407},
        {"403", false, true, false, "which answered HTTP 403", "tunnel failed, response 403",
         Failure::ProxyRefused, 403},
        {"refused", false, false, true, "Connection refused through proxy http://127.0.0.1:",
         "Couldn't connect", Failure::ConnectionRefused, 0},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        TinyProxy::Options o;
        if (r.requireAuth) o = {"user", "pw", 0};
        if (r.otherPortOnly) o.onlyConnectPort = 1;
        std::unique_ptr<TinyProxy> proxy;
        std::string url = "http://127.0.0.1:" + std::to_string(rasr_test::unusedLoopbackPort());
        if (!r.nothingListens) {
            proxy = std::make_unique<TinyProxy>(o);
            ASSERT_TRUE(proxy->started()) << proxy->error();
            url = proxy->urlWith("", "");
        }
        rasr_test::LogTail tail;
        auto c = client(std::string("refused-") + r.name, url);
        events.clear();
        ASSERT_TRUE(c->start());
        EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
        c.reset();
        const std::vector<Failure> failures = events.failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].kind, r.kind) << failures[0].text;
        EXPECT_EQ(failures[0].httpStatus, r.status) << failures[0].text;
        RAsrHttpClient http;
        http.setCaFile(caFile());
        ASSERT_TRUE(http.setProxy(url));
        EXPECT_EQ(tokenOver(http), "");
        const std::string log = tail.text();
        EXPECT_NE(log.find(r.streamReason), std::string::npos) << log;
        EXPECT_NE(log.find(r.httpReason), std::string::npos) << log;
        EXPECT_TRUE(emulator().connections().empty());
    }
}

// The tunnel changes nothing about whom TLS trusts: the service's certificate is checked inside
// it, for the service's host name.
TEST_F(ProxyTest, CertificateForAnotherHostIsRefusedInsideTheTunnel) {
    restart([](rasr_emulator::Config& c) { c.faults.wrongHostCertificate = true; });
    TinyProxy proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();
    RAsrHttpClient http;
    http.setCaFile(caFile());
    ASSERT_TRUE(http.setProxy(proxy.url()));
    EXPECT_EQ(tokenOver(http), "");
    auto c = client("wrong-host", proxy.url());
    events.clear();
    ASSERT_TRUE(c->start());
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 0u);
    EXPECT_EQ(proxy.tunnelsTo(port()), 2u);
}

TEST_F(ProxyTest, EnvironmentProxyVariablesAreIgnoredBothWays) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();
    RAsrHttpClient http;
    http.setCaFile(caFile());
    {
        // No setting: direct, though every variable names the proxy.
        ProxyEnvironment env(proxy.url());
        EXPECT_FALSE(tokenOver(http).empty());
        auto c = client("env-direct", "");
        streamOnce(*c, "env-direct");
        EXPECT_EQ(proxy.requests(), 0u) << proxy.log();
    }
    {
        // A setting: through it, though no_proxy names the service's host.
        ProxyEnvironment env("http://127.0.0.1:1", "127.0.0.1,localhost");
        ASSERT_TRUE(http.setProxy(proxy.url()));
        EXPECT_FALSE(tokenOver(http).empty());
        auto c = client("env-set", proxy.url());
        streamOnce(*c, "env-set");
        EXPECT_EQ(proxy.tunnelsTo(port()), 2u);
        // Empty forces direct again.
        ASSERT_TRUE(http.setProxy(""));
        ASSERT_TRUE(c->setProxy(""));
        EXPECT_FALSE(tokenOver(http).empty());
        streamOnce(*c, "env-set", false);
        EXPECT_EQ(proxy.tunnelsTo(port()), 2u);
    }
}

// A proxy that answers CONNECT badly: each way ends the connection with the fail event and a
// reason, and none of them costs more than a little memory (the endless answer used to take
// gigabytes before the connection timed out; the garbage one used to leave it stuck for ever).
struct BadAnswer {
    const char* name;
    CannedProxy::Answer answer;
    const char* text;  // in the fail event's reason
    int status;
};

const std::vector<BadAnswer> kBadAnswers = {
    {"endless", CannedProxy::Endless, "the proxy's answer to CONNECT is too long", 0},
    {"garbage", CannedProxy::Garbage, "the proxy's answer to CONNECT is not HTTP", 0},
    {"502", CannedProxy::Refuses, "the proxy refused the tunnel with HTTP status 502", 502},
    {"closes", CannedProxy::ClosesMidReply,
     "the proxy closed the connection before it answered CONNECT", 0},
};

constexpr long long kMemoryGrowthBound = 64ll << 20;

TEST_F(ProxyTest, BadAnswerToConnectFailsTheConnectionWithItsReasonInBoundedMemory) {
    using Failure = com::vessik::speech::RAsrFailure;
    for (const bool onRuntime : {false, true}) {
        for (const BadAnswer& b : kBadAnswers) {
            SCOPED_TRACE(std::string(b.name) + (onRuntime ? " on a runtime" : ""));
            CannedProxy proxy(b.answer);
            const long long before = rasr_test::residentBytes();
            auto c = client(std::string("bad-proxy-") + b.name, proxy.url());
            if (onRuntime) c->setRuntime(std::make_shared<com::vessik::speech::RAsrRuntime>(2));
            events.clear();
            ASSERT_TRUE(c->start());
            EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
            EXPECT_LT(rasr_test::residentBytes() - before, kMemoryGrowthBound);
            c.reset();
            const std::vector<Failure> failures = events.failures();
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].kind, Failure::ProxyRefused) << failures[0].text;
            EXPECT_EQ(failures[0].httpStatus, b.status) << failures[0].text;
            EXPECT_NE(failures[0].text.find(b.text), std::string::npos) << failures[0].text;
            EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 0u);
            EXPECT_TRUE(emulator().connections().empty());
        }
    }
}

// A proxy that quotes the credentials back in its refusal's reason phrase (in every form the
// request had them), also across the cut of the refusal's note (200 bytes): neither run.log nor
// the fail event shows them or their first bytes.
TEST_F(ProxyTest, ProxyEchoingItsCredentialsInTheRefusalHasThemMasked) {
    const std::string user = "u" + com::vessik::speech::internal::randomHex(6);
    const std::string password = "p" + com::vessik::speech::internal::randomHex(12);
    const std::string pair = user + ":" + password;
    const std::string basic = rasr_test::base64(pair);
    for (const size_t at : {size_t(0), size_t(150), size_t(190)}) {
        SCOPED_TRACE(at);
        CannedProxy proxy([&](const std::string& request) {
            const size_t from = request.find("Proxy-Authorization: ");
            const std::string header = from == std::string::npos
                                           ? ""
                                           : request.substr(from, request.find('\r', from) - from);
            return "HTTP/1.1 407 " + std::string(at, 'r') + basic + " " + pair + " " + password +
                   " " + header + "\r\n\r\n";
        });
        const std::string url = "http://" + pair + "@" + proxy.url().substr(7);
        rasr_test::LogTail tail;
        auto c = client("echoing-proxy", url);
        events.clear();
        ASSERT_TRUE(c->start());
        EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
        c.reset();
        const auto failures = events.failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].httpStatus, 407) << failures[0].text;
        const std::string log = tail.text();
        EXPECT_NE(log.find("which answered HTTP 407"), std::string::npos) << log;
        EXPECT_NE(log.find("Proxy connection error: 407"), std::string::npos) << log;
        for (const std::string& where : {log, failures[0].text}) {
            for (const std::string& secret : {password, basic}) {
                EXPECT_EQ(where.find(secret.substr(0, 6)), std::string::npos) << where;
            }
            EXPECT_EQ(where.find(user + ":"), std::string::npos) << where;
        }
    }
}

// Answers to CONNECT at the edges of what the client reads: the whole answer at its bound and one
// byte over, a reason phrase longer than a line websocketpp reads, an answer a byte at a time.
struct EdgeAnswer {
    const char* name;
    std::string answer;
    int byteGapMs;
    const char* text;  // in the fail event's reason
    int status;
};

std::string answerOfBytes(size_t total) {
    const std::string head = "HTTP/1.1 407 No\r\n";
    std::string headers;
    // Lines of 400 bytes, the last one what is left; the blank line ends it.
    while (head.size() + headers.size() + 2 < total) {
        const size_t left = total - head.size() - headers.size() - 2;
        const size_t line = std::min<size_t>(400, left < 405 && left > 400 ? left - 10 : left);
        headers += "X: " + std::string(line - 5, 'a') + "\r\n";
    }
    return head + headers + "\r\n";
}

TEST_F(ProxyTest, AnswerToConnectAtTheEdgesFailsWithItsReason) {
    using Failure = com::vessik::speech::RAsrFailure;
    const std::vector<EdgeAnswer> cases = {
        {"at the bound", answerOfBytes(8192), 0,
         "the proxy refused the tunnel with HTTP status 407", 407},
        {"a byte over", answerOfBytes(8193), 0, "the proxy's answer to CONNECT is too long", 0},
        {"long reason", "HTTP/1.1 407 " + std::string(6000, 'r') + "\r\n\r\n", 0,
         "the proxy's answer to CONNECT has a line too long to read", 0},
        {"slowly", "HTTP/1.1 407 Slow\r\nX: y\r\n\r\n", 40,
         "the proxy refused the tunnel with HTTP status 407", 407},
    };
    ASSERT_EQ(cases[0].answer.size(), 8192u);
    ASSERT_EQ(cases[1].answer.size(), 8193u);
    for (const bool onRuntime : {false, true}) {
        for (const EdgeAnswer& e : cases) {
            SCOPED_TRACE(std::string(e.name) + (onRuntime ? " on a runtime" : ""));
            CannedProxy proxy([&](const std::string&) { return e.answer; },
                              std::chrono::milliseconds(e.byteGapMs));
            auto c = client("edge-proxy", proxy.url());
            if (onRuntime) c->setRuntime(std::make_shared<com::vessik::speech::RAsrRuntime>(2));
            events.clear();
            ASSERT_TRUE(c->start());
            EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
            c.reset();
            const std::vector<Failure> failures = events.failures();
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].kind, Failure::ProxyRefused) << failures[0].text;
            EXPECT_EQ(failures[0].httpStatus, e.status) << failures[0].text;
            EXPECT_NE(failures[0].text.find(e.text), std::string::npos) << failures[0].text;
        }
    }
}

// With the continuity policy the failed connection is repaired as any other: the policy keeps
// rebuilding (each rebuild another CONNECT to the same bad proxy) while audio is written.
TEST_F(ProxyTest, BadAnswerToConnectIsRepairedByTheContinuityPolicy) {
    for (const bool onRuntime : {false, true}) {
        for (const BadAnswer& b : kBadAnswers) {
            SCOPED_TRACE(std::string(b.name) + (onRuntime ? " on a runtime" : ""));
            CannedProxy proxy(b.answer);
            auto c = std::make_unique<RAsrClient>(std::string("bad-proxy-policy-") + b.name);
            ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(),
                                com::vessik::speech::_CONTINUE));
            c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                         "DEFAULT", "DEFAULT");
            c->setCaFile(caFile());
            c->setMessageHandler(events.callback());
            ASSERT_TRUE(c->setProxy(proxy.url()));
            com::vessik::speech::ContinuityOptions o;
            o.backoffInitialMs = 5;
            o.backoffMaxMs = 50;
            c->setContinuity(o);
            if (onRuntime) c->setRuntime(std::make_shared<com::vessik::speech::RAsrRuntime>(2));
            events.clear();
            const long long before = rasr_test::residentBytes();
            ASSERT_TRUE(c->start());
            // A bound against a hang: each repair takes well under a second.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((c->getContinuityStats().rebuilds < 2 || proxy.connections() < 3) &&
                   std::chrono::steady_clock::now() < giveUp) {
                c->writeAudio(kPiece.data(), kPiece.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_GE(c->getContinuityStats().rebuilds, 2u);
            EXPECT_GE(proxy.connections(), 3);
            EXPECT_GE(events.count(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"), 1u);
            EXPECT_LT(rasr_test::residentBytes() - before, kMemoryGrowthBound);
            c->close();
        }
    }
}

}  // namespace
