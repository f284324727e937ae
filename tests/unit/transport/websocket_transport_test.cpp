// The transport's lifecycle where no server is needed: launch failures, sending on a connection
// that is not open, the TLS context, a refused TCP connection, and calls from inside the callback.

#include <vessik/speech/WebSocketClient.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ssl/context.hpp>

#include "support/EventRecorder.h"
#include "support/ProcessCounts.h"
#include "support/RunLog.h"
#include "support/ServerMessage.h"

namespace {

using com::vessik::speech::connection_hdl;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;
using rasr_test::baselineThreadCount;
using rasr_test::threadCount;

using rasr_test::runLog;

// Polls the predicate about every 5 ms until it holds or the bound passes. The predicate is tried
// before the clock, so a condition that already holds returns true at once; the 20 seconds are a
// limit for slow machines, not a delay.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback port bound but not listening: a connection to it is refused at once, and nobody else
// can take the port while the test holds it.
class RefusingPort {
  public:
    // The socket is bound but listen is never called on it, which is what makes the kernel refuse
    // connections to the port.
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so test runs in parallel do not compete for a
        // fixed number.
        addr.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        // The chosen port is known only after bind; getsockname writes it back into addr in
        // network byte order, hence the ntohs below.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::string uri() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/v1/p/rasr/x"; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Each case must make start return false with the status still at its initial value, no extra
// thread, and a log line that names the cause and the client's key.
TEST(Launch, RefusedBeforeAnyThreadStarts) {
    struct Case {
        const char* key;
        std::string uri;
        std::string token;
        std::string logged;
    };
    // The last two cases carry a CR LF, in the path and in the token. Placed in a handshake
    // unchanged, it would end the current line and let the rest pass as a header of its own.
    const std::vector<Case> cases = {
        {"bad-uri", "not a uri", "tok", "Client get connection failed invalid uri bad-uri"},
        {"no-scheme", "127.0.0.1:443/x", "tok",
         "Client get connection failed invalid uri no-scheme"},
        {"crlf-in-path", "wss://127.0.0.1:1/v1/p\r\nX-Evil: 1", "tok",
         "Client get connection failed invalid uri crlf-in-path"},
        {"crlf-in-token", "wss://127.0.0.1:1/v1/p/rasr/x", "secret-token\r\nX-Evil: 1",
         "Client get connection failed malformed handshake header X-Auth-Token crlf-in-token"},
    };
    const int threadsBefore = baselineThreadCount();
    for (const Case& c : cases) {
        WebSocketClient ws(c.key);
        EXPECT_FALSE(ws.start(c.uri, c.token)) << c.key;
        EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_INIT) << c.key;
        // Counted while ws is still alive, so a thread that only its destructor would end is
        // noticed too.
        EXPECT_EQ(threadCount(), threadsBefore) << c.key;
        EXPECT_NE(runLog().find(c.logged), std::string::npos) << c.key;
    }
    // Only the crlf-in-token case holds this text. Its log line may name the header and the client
    // key, but not the token's value.
    EXPECT_EQ(runLog().find("secret-token"), std::string::npos);
}

// The CA path is set before start, and the load failure has to surface as a false return from
// start, with both the path and the general failure in the log.
TEST(Launch, UnreadableTrustedRootsRefuseTheConnection) {
    WebSocketClient ws("bad-ca");
    ws.setCaFile("/nonexistent/ca.pem");
    EXPECT_FALSE(ws.start("wss://127.0.0.1:1/v1/p/rasr/x", "tok"));
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_INIT);
    const std::string log = runLog();
    EXPECT_NE(log.find("cannot load trusted roots /nonexistent/ca.pem"), std::string::npos);
    EXPECT_NE(log.find("Client get connection failed"), std::string::npos);
}

TEST(Launch, SignedLaunchWithoutRequestIsRefused) {
    WebSocketClient ws("no-request");
    EXPECT_FALSE(ws.startAKSK("wss://127.0.0.1:1/x", nullptr, ""));
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_INIT);
}

// In the initial status both write calls must return normally and leave a log line. The next test
// covers the other case, where the status says open and write throws.
TEST(Sending, NothingGoesOutBeforeTheConnectionOpened) {
    WebSocketClient ws("not-open");
    EXPECT_FALSE(ws.isOk());
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_INIT);
    const char audio[4] = {1, 2, 3, 4};
    EXPECT_NO_THROW(ws.write(audio, sizeof audio));
    EXPECT_NO_THROW(ws.writeText("{}"));
    const std::string log = runLog();
    EXPECT_NE(log.find("WebSocketClient is not conn ,do not send text not-open"),
              std::string::npos);
    EXPECT_NE(log.find("WebSocketClient not-open is not connected ,send text failed"),
              std::string::npos);
}

// Calling on_open by hand moves the status to open although no connection exists, which separates
// what the status claims from what a send can do.
TEST(Sending, OpenStatusWithoutALiveConnectionThrowsAndStillCounts) {
    WebSocketClient ws("open-no-conn");
    // Both start values differ from what is expected below, so the checks fail if the callback
    // never runs.
    bool okDuringOpenCallback = true;
    int statusDuringOpenCallback = 99;
    ws.setMessageHandler([&](RAsrEvent* e) {
        if (e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN) {
            okDuringOpenCallback = ws.isOk();
            statusDuringOpenCallback = ws.get_status();
        }
        delete e;
    });
    ws.on_open(connection_hdl());
    // on_open delivers its event first and changes the status afterwards: inside the callback the
    // client is not yet ok, and it is only once on_open has returned.
    EXPECT_FALSE(okDuringOpenCallback);
    EXPECT_EQ(statusDuringOpenCallback, RAsrEvent::TYPE_CONNECTION_INIT);
    EXPECT_TRUE(ws.isOk());

    std::vector<char> audio(3200, 7);
    EXPECT_THROW(ws.write(audio.data(), audio.size()), std::exception);
    EXPECT_THROW(ws.write(audio.data(), audio.size()), std::exception);
    // The counter shows in the next reply's log line.
    ws.on_message(connection_hdl(), rasr_test::serverMessage("{\"resp_type\":\"START\"}"));
    // Two writes of 3200 bytes give 6400: bytes are counted even when the send throws.
    EXPECT_NE(runLog().find("WebSocketClient get message open-no-conn {\"resp_type\":\"START\"} "
                            "write 6400"),
              std::string::npos);
}

// Unlike on_open, these two handlers change the status first, so a callback that asks for it
// already sees the closed or failed state.
TEST(Handlers, CloseAndFailSetTheStatusBeforeDelivery) {
    for (int type : {RAsrEvent::TYPE_CONNECTION_CLOSE, RAsrEvent::TYPE_CONNECTION_FAIL}) {
        WebSocketClient ws("handlers");
        int code = -1, seenType = -1, statusDuring = -1;
        std::string text;
        ws.setMessageHandler([&](RAsrEvent* e) {
            code = e->getCode();
            text = e->getMessage();
            seenType = e->getType();
            statusDuring = ws.get_status();
            delete e;
        });
        if (type == RAsrEvent::TYPE_CONNECTION_CLOSE) {
            ws.on_close(connection_hdl());
            EXPECT_EQ(code, 0);
            EXPECT_EQ(text, "session close");
        } else {
            ws.on_fail(connection_hdl());
            EXPECT_EQ(code, 1);
            EXPECT_EQ(text, "session fail");
        }
        EXPECT_EQ(seenType, type);
        EXPECT_EQ(statusDuring, type);
        EXPECT_EQ(ws.get_status(), type);
    }
}

TEST(Handlers, UnknownReplyKindIsLogged) {
    WebSocketClient ws("unknown-kind");
    ws.on_message(connection_hdl(), rasr_test::serverMessage("{\"resp_type\":\"WHAT\"}"));
    const std::string log = runLog();
    EXPECT_NE(log.find("[error] WebSocketClient:on_message:"), std::string::npos);
    EXPECT_NE(log.find("Websocketclient unknown-kind do not belong to any type: WHAT"),
              std::string::npos);
}

// Verify mode and options are bit sets, so each check masks out the one bit it cares about and
// tolerates others being set.
TEST(Tls, DefaultContextVerifiesThePeer) {
    auto ctx = com::vessik::speech::on_client_tls_init();
    // Fatal on failure, because the next lines dereference ctx.
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_NE(SSL_CTX_get_options(ctx->native_handle()) & SSL_OP_NO_SSLv3, 0u);
}

TEST(Lifecycle, NeverLaunchedTransportIsDestroyedAtOnce) {
    // The client lives in a block of its own so that its destructor has finished before the clock
    // is read again.
    const auto t0 = std::chrono::steady_clock::now();
    { WebSocketClient ws("idle"); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const std::string log = runLog();
    EXPECT_NE(log.find("WebSocketClient begin to destory close client idle"), std::string::npos);
    EXPECT_NE(log.find("WebSocketClient close end idle"), std::string::npos);
    EXPECT_NE(log.find("WebSocketClient thread end idle"), std::string::npos);
    EXPECT_NE(log.find("WebSocketClient:~WebSocketClient:"), std::string::npos);
}

// The port and the recorder are declared before ws and therefore outlive it, as the callback may
// use the recorder until the worker has ended.
TEST(Lifecycle, RefusedConnectionFailsOnceAndCloseReturns) {
    RefusingPort port;
    rasr_test::EventRecorder rec;
    WebSocketClient ws("refused");
    ws.setMessageHandler(rec.callback());
    ASSERT_TRUE(ws.start(port.uri(), "tok"));
    ASSERT_TRUE(rec.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
    // No race with the worker here: the fail handler sets the status before it delivers the event
    // that was just waited for.
    EXPECT_EQ(ws.get_status(), RAsrEvent::TYPE_CONNECTION_FAIL);
    EXPECT_FALSE(ws.isOk());
    ws.close();
    ws.close();  // the thread is gone: nothing left to join
    const auto events = rec.all();
    // Exactly one event also means that neither close call added a close event after the failure.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "session fail");
    const std::string log = runLog();
    EXPECT_NE(log.find("WebSocketClient Fail handler refused"), std::string::npos);
    EXPECT_NE(log.find("WebSocketClient Fail state "), std::string::npos);
    EXPECT_NE(log.find("WebSocketClient Fail connection error message "), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(Lifecycle, SecondLaunchOnTheSameObjectIsRefused) {
    RefusingPort port;
    rasr_test::EventRecorder rec;
    WebSocketClient ws("twice");
    ws.setMessageHandler(rec.callback());
    ASSERT_TRUE(ws.start(port.uri(), "tok"));
    EXPECT_FALSE(ws.start(port.uri(), "tok"));
    // The refused second start must not disturb the first launch, which still runs to its own
    // failure event.
    ASSERT_TRUE(rec.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
}

TEST(FromCallback, DestroyingTheTransportInsideItsCallbackNeitherHangsNorCrashes) {
    RefusingPort port;
    const int threadsBefore = baselineThreadCount();
    std::atomic<bool> destroyed{false};
    // The object may only be destroyed once this thread is done with it: start has returned.
    std::promise<void> started;
    // A shared_future can be copied, which std::function requires of its target; the lambda below
    // captures it by value.
    std::shared_future<void> startReturned = started.get_future().share();
    auto* ws = new WebSocketClient("self-destroy");
    ws->setMessageHandler([&, startReturned](RAsrEvent* e) {
        // The type is read before the event is deleted, since the decision below needs it
        // afterwards.
        const bool fail = e->getType() == RAsrEvent::TYPE_CONNECTION_FAIL;
        delete e;
        if (fail) {
            startReturned.wait();
            delete ws;
            // Reached only when the destructor has returned on the worker thread; a destructor
            // that joined its own thread would never get here.
            destroyed = true;
        }
    });
    // The result is kept in a local because ws may be deleted as soon as the promise is set, so
    // the pointer is not used after that.
    const bool launched = ws->start(port.uri(), "tok");
    // Has to come before the wait for destroyed: the callback blocks on this promise, and in the
    // other order the wait would run into its bound.
    started.set_value();
    ASSERT_TRUE(launched);
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    // The worker thread ends by itself once its loop has nothing left to do.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }));
    EXPECT_NE(runLog().find("self-destroy closed from its own callback"), std::string::npos);
}

// The callback runs on the worker thread, so close must recognise that and skip the join. The flag
// is set after close returns, so a close that hangs shows up as a timeout in waitFor.
TEST(FromCallback, CloseInsideTheCallbackDoesNotJoinItself) {
    RefusingPort port;
    std::atomic<bool> closed{false};
    WebSocketClient ws("self-close");
    ws.setMessageHandler([&](RAsrEvent* e) {
        const bool fail = e->getType() == RAsrEvent::TYPE_CONNECTION_FAIL;
        delete e;
        if (fail) {
            ws.close();
            closed = true;
        }
    });
    ASSERT_TRUE(ws.start(port.uri(), "tok"));
    ASSERT_TRUE(waitFor([&] { return closed.load(); }));
    EXPECT_NE(runLog().find("self-close closed from its own callback"), std::string::npos);
    // The destructor, on this thread, joins the worker as usual.
}

}  // namespace
