// Credentials asked before every connection attempt, and a token source that refreshes before the
// token expires: a stream that outlives its token keeps going through its rebuilds.

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/TokenSource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"
#include "support/RunLog.h"
#include "support/WsTestClient.h"

namespace {

using com::vessik::speech::_CONTINUE;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::Credentials;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::TokenSource;
using rasr_test::CannedTlsServer;

// An identity service that sends its reply two bytes a second: slow enough to hold the caller for
// the HTTP client's whole ten-minute call limit, fast enough never to look stalled.
rasr_test::CannedReply tricklingTokenReply() {
    return {"HTTP/1.1 201 Created\r\nX-Subject-Token: slow-token\r\nContent-Length: 100000\r\n\r\n",
            "xx", std::chrono::milliseconds(1000)};
}

class CredentialsTest : public EmulatorFixture {
  protected:
    std::unique_ptr<TokenSource> source() {
        auto s = std::make_unique<TokenSource>(httpsBase() + "/v3/auth/tokens", kUser, kPassword,
                                               kDomain, kProject);
        s->setCaFile(caFile());
        return s;
    }
    // A client whose first connection the service lets go while idle, and whose rebuild then asks a
    // trickling identity service for a token: the request has come once `slow` counted it.
    std::unique_ptr<RAsrClient> clientStuckOnIdentity(const CannedTlsServer& slow) {
        auto tokens =
            std::make_shared<TokenSource>(slow.url("/v3/auth/tokens"), "alice", "pw", "d", "p");
        tokens->setCaFile(caFile());
        tokens->setFetchTimeoutMs(120000);
        auto calls = std::make_shared<std::atomic<int>>(0);
        const std::string first = token();
        auto c = std::make_unique<RAsrClient>("slow-identity");
        c->init("", "", false, first, project(), wssHost(), _CONTINUE);
        c->setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "no");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        ContinuityOptions o;
        o.pingIntervalMs = 0;  // a ping would keep the idle connection open
        c->setContinuity(o);
        c->setCredentialsProvider([calls, first, inner = tokens->provider()]() {
            if ((*calls)++ == 0) {
                Credentials given;
                given.token = first;
                return given;
            }
            return inner();
        });
        if (!c->start()) return nullptr;
        c->writeAudio(rasr_test::speech(500));
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (slow.requests() == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return slow.requests() == 1 ? std::move(c) : nullptr;
    }
    rasr_test::EventRecorder events;
};

TEST_F(CredentialsTest, TokenSourceCachesAndFetchesAgainWhenInvalidated) {
    auto s = source();
    const std::string first = s->token();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(s->token(), first);  // an hour's token is not due for a refresh
    EXPECT_EQ(emulator().httpRequests().size(), 1u);
    s->invalidate();
    EXPECT_FALSE(s->token().empty());
    EXPECT_EQ(emulator().httpRequests().size(), 2u);
    // The provider shares the cache, and outlives the source.
    auto provider = s->provider();
    s.reset();
    EXPECT_FALSE(provider().token.empty());
    EXPECT_EQ(emulator().httpRequests().size(), 2u);
    rasr_test::flushRunLog();
    EXPECT_EQ(rasr_test::runLog().find(kPassword), std::string::npos);
}

TEST_F(CredentialsTest, TokenSourceWithWrongPasswordGivesNothing) {
    TokenSource s(httpsBase() + "/v3/auth/tokens", kUser, "wrong-password", kDomain, kProject);
    s.setCaFile(caFile());
    EXPECT_EQ(s.token(), "");
    rasr_test::flushRunLog();
    EXPECT_EQ(rasr_test::runLog().find("wrong-password"), std::string::npos);
}

// Tokens of two seconds, a stream of several seconds in real time with a drop every second or
// so: every handshake carries a valid token (none refused), the tokens change along the way, and
// the provider is asked once per connection.
TEST_F(CredentialsTest, StreamOutlivesItsTokensThroughDrops) {
    restart([](rasr_emulator::Config& c) {
        c.tokenLifetimeSeconds = 2;
        c.faults.dropAfterMin = 25;
        c.faults.dropAfterMax = 60;
        c.faults.dropKinds = "clean,reset";
    });
    auto s = source();
    auto provided = std::make_shared<std::atomic<int>>(0);
    auto inner = s->provider();
    RAsrClient c("tokens");
    c.init("", "", false, "stale-token-from-init", project(), wssHost(), _CONTINUE);
    c.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                "no");
    c.setCaFile(caFile());
    c.setMessageHandler(events.callback());
    c.setContinuity(ContinuityOptions());
    c.setCredentialsProvider([provided, inner]() {
        ++*provided;
        return inner();
    });
    ASSERT_TRUE(c.start());
    std::string audio;
    for (int i = 0; audio.size() < 7 * 32000; ++i) {
        audio += rasr_test::speech(600, 16000, uint32_t(i + 1)) + rasr_test::silence(700);
    }
    audio += rasr_test::speech(300);  // ends in speech: END finalises all of it
    // Real time: the stream has to outlive the tokens.
    for (size_t at = 0; at < audio.size(); at += 640) {
        c.writeAudio(audio.data() + at, std::min<size_t>(640, audio.size() - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.send_end();
    c.close();
    const auto records = emulator().connections();
    std::set<std::string> tokens;
    for (const auto& r : records) {
        EXPECT_EQ(r.upgradeStatus, 101) << r.requestLine;
        for (const auto& h : r.headers) {
            if (h.first == "X-Auth-Token") tokens.insert(h.second);
        }
    }
    EXPECT_GE(records.size(), 4u);
    EXPECT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens.count("stale-token-from-init"), 0u);
    EXPECT_EQ(size_t(provided->load()), records.size());
    // And no audio was lost on the way.
    std::string finalised;
    for (const rasr_test::Event& e : events.all()) {
        if (e.type == RAsrEvent::TYPE_SENTENCESTART && e.text.rfind("FINAL ", 0) == 0) {
            finalised += e.text.substr(6) + "\n";
        }
    }
    EXPECT_NE(finalised, "");
    size_t covered = 0;
    for (size_t at = 0; at < finalised.size();) {
        const size_t nl = finalised.find('\n', at);
        unsigned long long n = 0;
        unsigned crc = 0;
        ASSERT_EQ(std::sscanf(finalised.c_str() + at, "bytes=%llu crc32=%x", &n, &crc), 2);
        ASSERT_LE(covered + n, audio.size());
        EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(audio.data() + covered), n), crc)
            << "final at byte " << covered;
        covered += n;
        at = nl + 1;
    }
    EXPECT_EQ(covered, audio.size());
}

// What the identity service answers decides how often it is asked: a lifetime of centuries is
// cached (and fits the clock), a token it calls expired is never handed out, and a failure is
// not retried on every call but after a wait.
TEST(TokenSourceReplies, CachedClampedRefusedWhenExpiredAndBackedOffOnFailure) {
    const auto token = [](const std::string& body) {
        return CannedTlsServer::reply("HTTP/1.1 201 Created", "X-Subject-Token: canned-token\r\n",
                                      body);
    };
    struct Case {
        const char* name;
        std::string reply;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"far future",
         token(
             R"({"token":{"issued_at":"1970-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z"}})"),
         "canned-token"},
        {"already expired",
         token(
             R"({"token":{"issued_at":"2026-12-22T12:00:00Z","expires_at":"2026-12-22T11:00:00Z"}})"),
         ""},
        {"server error", CannedTlsServer::reply("HTTP/1.1 500 Internal Server Error", "", "{}"),
         ""},
        // Expired an hour before it was issued, written with an offset: not an hour's fallback.
        {"expired, with an offset",
         token(
             R"({"token":{"issued_at":"2026-12-22T11:30:00Z","expires_at":"2026-12-22T11:00:00+00:00"}})"),
         ""},
        {"unreadable expiry",
         token(R"({"token":{"issued_at":"2026-12-22T11:30:00Z","expires_at":"next tuesday"}})"),
         "canned-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedTlsServer server(EmulatorFixture::certDir(), c.reply);
        ASSERT_NE(server.port(), 0);
        TokenSource s(server.url("/v3/auth/tokens"), "alice", "pw", "d", "p");
        s.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
        for (int i = 0; i < 50; ++i) EXPECT_EQ(s.token(), c.token);
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST(TokenSourceReplies, AFetchEndsAtItsOwnTimeLimit) {
    CannedTlsServer server(EmulatorFixture::certDir(), tricklingTokenReply());
    ASSERT_NE(server.port(), 0);
    TokenSource s(server.url("/v3/auth/tokens"), "alice", "pw", "d", "p");
    s.setCaFile(EmulatorFixture::certDir() + "/ca.pem");
    s.setFetchTimeoutMs(1500);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(s.token(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(server.requests(), 1);
}

// A rebuild's provider call stuck on a trickling identity service does not hold up destroying
// the client: it ends on its own, later, with what it captured.
TEST_F(CredentialsTest, DestroyingAClientDoesNotWaitForAFetchUnderWay) {
    restart([](rasr_emulator::Config& c) { c.idleTimeoutMs = 500; });
    CannedTlsServer slow(certDir(), tricklingTokenReply());
    ASSERT_NE(slow.port(), 0);
    std::unique_ptr<RAsrClient> c = clientStuckOnIdentity(slow);
    ASSERT_TRUE(c);
    const auto begin = std::chrono::steady_clock::now();
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// The same client destroyed in a child of fork: the fetch thread is the parent's, and the child
// has nothing to wait for. Exit status 0 once the client is gone.
TEST_F(CredentialsTest, DestroyingAParentsClientInAForkedChildDoesNotHang) {
    restart([](rasr_emulator::Config& c) { c.idleTimeoutMs = 500; });
    CannedTlsServer slow(certDir(), tricklingTokenReply());
    ASSERT_NE(slow.port(), 0);
    std::unique_ptr<RAsrClient> c = clientStuckOnIdentity(slow);
    ASSERT_TRUE(c);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        c.reset();
        _exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hung destroying the client";
    }
    ASSERT_EQ(ended, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
