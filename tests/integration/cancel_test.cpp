// cancel: abandoning a stream at once, during a recognition, during a handshake and against a
// service that never answers END; each returns with the close event delivered, and the next
// start works. Waits are on events; no duration is asserted.

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/WebSocketClient.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"
#include "support/StreamWatch.h"

namespace {

using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::WebSocketClient;

const std::string kCancel = "{\"command\": \"END\", \"cancel\": true}";
const int kClose = RAsrEvent::TYPE_CONNECTION_CLOSE;
const com::vessik::speech::STREAM_MODE kShort = com::vessik::speech::_SHORT;

class Cancel : public EmulatorFixture {
  protected:
    std::unique_ptr<RAsrClient> client(const std::string& key) {
        auto c = std::make_unique<RAsrClient>(key);
        EXPECT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
        c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "DEFAULT");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        if (runtime) c->setRuntime(runtime);
        return c;
    }

    // Opens a recognition on `c` with a piece of speech.
    void recognising(RAsrClient& c, const std::string& key) {
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        ASSERT_TRUE(watch.writeUntilSent(c, key, rasr_test::speech(100)));
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCESTART, "session started"));
    }

    // After a cancel the same client makes a whole new recognition.
    void nextStartWorks(RAsrClient& c, const std::string& key) {
        events.clear();
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        ASSERT_TRUE(watch.writeUntilSent(c, key, rasr_test::speech(100)));
        c.send_end();
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND, "session end"));
        c.close();
        EXPECT_EQ(events.count(kClose, "session close"), 1u);
    }

    std::vector<std::string> texts(size_t connection) {
        return emulator().connections().at(connection).texts;
    }

    rasr_test::StreamWatch watch;
    rasr_test::EventRecorder events;
    // Set: the clients' connections run on it rather than on a thread each.
    std::shared_ptr<com::vessik::speech::RAsrRuntime> runtime;
};

TEST_F(Cancel, DuringARecognitionTellsTheServiceClosesAndDeliversTheClose) {
    auto c = client("during");
    recognising(*c, "during");
    c->cancel();
    // Delivered before cancel returned, and only once.
    EXPECT_EQ(events.count(kClose, "session close"), 1u);
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    const auto t = texts(0);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), kCancel);
    EXPECT_EQ(emulator().connections().at(0).closeCode, 1001);
    EXPECT_EQ(c->getQueuedBytes(), 0u);

    // A second cancel, and close, find nothing left to do.
    c->cancel();
    c->close();
    EXPECT_EQ(events.count(kClose), 1u);
    nextStartWorks(*c, "during");
}

TEST_F(Cancel, AgainstAServiceThatNeverAnswersEnd) {
    restart([](rasr_emulator::Config& cfg) { cfg.faults.silentAfterEnd = true; });
    auto c = client("silent-end");
    recognising(*c, "silent-end");
    c->send_end();
    ASSERT_TRUE(waitFor([&] { return texts(0).size() == 2; }));
    c->cancel();
    EXPECT_EQ(events.count(kClose, "session close"), 1u);
    EXPECT_EQ(events.count(RAsrEvent::TYPE_SENTENCEEND), 0u);
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(texts(0).back(), kCancel);

    restart([](rasr_emulator::Config&) {});
    ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
    nextStartWorks(*c, "silent-end");
}

// Cancel from another thread while the driving thread writes audio and then waits in close for
// a recognition that never ends: both return, and the connection's close comes once.
TEST_F(Cancel, FromAnotherThreadWhileTheDriverWritesAndCloses) {
    restart([](rasr_emulator::Config& cfg) { cfg.faults.silentAfterEnd = true; });
    auto c = client("other-thread");
    recognising(*c, "other-thread");
    std::atomic<bool> cancelled{false};
    auto driver = std::async(std::launch::async, [&] {
        const std::string piece = rasr_test::speech(20);
        while (!cancelled) {
            c->writeAudio(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (watch.piecesSent("other-thread") > 5) break;
        }
        c->send_end();
        c->close();
    });
    ASSERT_TRUE(waitFor([&] { return watch.piecesSent("other-thread") > 3; }));
    c->cancel();
    cancelled = true;
    ASSERT_EQ(driver.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    driver.get();
    ASSERT_TRUE(events.waitFor(kClose, "session close"));
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    const auto t = texts(0);
    EXPECT_NE(std::find(t.begin(), t.end(), kCancel), t.end());
}

TEST_F(Cancel, DuringAHandshakeThatNeverCompletes) {
    restart([](rasr_emulator::Config& cfg) { cfg.faults.silentHandshake = true; });
    auto c = client("handshake");
    ASSERT_TRUE(c->start());
    c->cancel();
    EXPECT_EQ(events.count(kClose, "session close"), 1u);
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);

    restart([](rasr_emulator::Config&) {});
    ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
    nextStartWorks(*c, "handshake");
}

TEST_F(Cancel, WithNothingLaunchedDoesNothing) {
    auto c = client("idle");
    c->cancel();
    WebSocketClient ws("idle-transport");
    ws.setMessageHandler(events.callback());
    ws.cancel();
    EXPECT_TRUE(events.all().empty());
    nextStartWorks(*c, "idle");
}

// From the callback the close is only started; its event follows once the callback returned.
TEST_F(Cancel, FromTheCallbackStartsTheClose) {
    auto ws = std::make_unique<WebSocketClient>("from-callback");
    ws->setCaFile(caFile());
    std::atomic<bool> returned{false};
    auto record = events.callback();
    ws->setMessageHandler([&](RAsrEvent* e) {
        const bool started = e->getType() == RAsrEvent::TYPE_SENTENCESTART;
        record(e);
        if (started) {
            ws->cancel();
            returned = true;
        }
    });
    ASSERT_TRUE(ws->start(wssHost() + "/v1/" + project() + "/rasr/short-stream", token()));
    ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    ASSERT_TRUE(waitFor([&] { return ws->isOk(); }));
    ws->writeText(
        "{\"command\":\"START\", \"config\": {\"audio_format\": \"pcm16k16bit\", \"property\": "
        "\"english_16k_common\"} }");
    ASSERT_TRUE(events.waitFor(kClose, "session close"));
    EXPECT_TRUE(returned);
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(texts(0).back(), kCancel);
    ws.reset();
    EXPECT_EQ(events.count(kClose), 1u);
}

// From the callback of the open event and of the START acknowledgement, on a thread of its own
// and on a runtime of one thread: the close handshake completes (the close event follows the
// callback well before the 5 s the loop used to be given), and freeing the transport afterwards
// does not have to stop or abandon anything.
TEST_F(Cancel, FromTheOpenAndStartCallbacksFinishesTheClose) {
    struct Case {
        int at;
        bool pooled;
    };
    const Case cases[] = {{RAsrEvent::TYPE_CONNECTION_OPEN, false},
                          {RAsrEvent::TYPE_SENTENCESTART, false},
                          {RAsrEvent::TYPE_CONNECTION_OPEN, true},
                          {RAsrEvent::TYPE_SENTENCESTART, true}};
    size_t connection = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.at) + (k.pooled ? " pooled" : " own thread"));
        events.clear();
        auto ws = std::make_unique<WebSocketClient>("from-callback-" + std::to_string(k.at));
        ws->setCaFile(caFile());
        if (k.pooled) ws->setRuntime(std::make_shared<com::vessik::speech::RAsrRuntime>(1));
        auto record = events.callback();
        ws->setMessageHandler([&](RAsrEvent* e) {
            const int type = e->getType();
            record(e);
            if (type == k.at) ws->cancel();
        });
        ASSERT_TRUE(ws->start(wssHost() + "/v1/" + project() + "/rasr/short-stream", token()));
        if (k.at == RAsrEvent::TYPE_SENTENCESTART) {
            ASSERT_TRUE(waitFor([&] { return ws->isOk(); }));
            ws->writeText(
                "{\"command\":\"START\", \"config\": {\"audio_format\": \"pcm16k16bit\", "
                "\"property\": \"english_16k_common\"} }");
        }
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(events.waitFor(kClose, "session close"));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
        ASSERT_TRUE(waitFor([&] { return emulator().connections().size() > connection; }));
        ASSERT_TRUE(waitFor([&] { return emulator().connections().at(connection).closed; }));
        EXPECT_EQ(texts(connection).back(), kCancel);
        const auto freeing = std::chrono::steady_clock::now();
        ws.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - freeing, std::chrono::seconds(3));
        EXPECT_EQ(events.count(kClose), 1u);
        ++connection;
    }
}

// Cancels from one thread while another keeps writing to a service that closes every connection
// after its first audio, so that most writes start a rebuild: the two meet in every phase of a
// launch (run under ThreadSanitizer), each cancel returns, the writer carries on, and the client
// streams normally afterwards.
TEST_F(Cancel, FromAnotherThreadAgainstRebuildingWrites) {
    restart([](rasr_emulator::Config& cfg) { cfg.faults.closeAfterAudioMessages = 1; });
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "own thread");
        runtime = pooled ? std::make_shared<com::vessik::speech::RAsrRuntime>(2) : nullptr;
        auto c = client(pooled ? "rebuilding-pooled" : "rebuilding");
        ASSERT_TRUE(c->start());
        std::atomic<bool> done{false};
        auto writer = std::async(std::launch::async, [&] {
            const std::string piece = rasr_test::speech(10);
            while (!done) {
                c->writeAudio(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int round = 0; round < 60; ++round) {
            c->cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 20));
        }
        done = true;
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        writer.get();
        c->cancel();
        restart([](rasr_emulator::Config&) {});
        ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
        nextStartWorks(*c, pooled ? "rebuilding-pooled" : "rebuilding");
        restart([](rasr_emulator::Config& cfg) { cfg.faults.closeAfterAudioMessages = 1; });
    }
}

// On a shared runtime the loop cannot be stopped for one connection: the cancel still goes out,
// the close event still comes once, from the loop or from cancel itself, and the client starts
// again on the same runtime.
TEST_F(Cancel, OnARuntimeDuringARecognitionAndDuringAHandshake) {
    runtime = std::make_shared<com::vessik::speech::RAsrRuntime>(1);
    auto c = client("pooled");
    recognising(*c, "pooled");
    c->cancel();
    EXPECT_EQ(events.count(kClose, "session close"), 1u);
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
    EXPECT_EQ(texts(0).back(), kCancel);
    nextStartWorks(*c, "pooled");

    restart([](rasr_emulator::Config& cfg) { cfg.faults.silentHandshake = true; });
    ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
    events.clear();
    ASSERT_TRUE(c->start());
    c->cancel();
    EXPECT_EQ(events.count(kClose, "session close"), 1u);
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);
    restart([](rasr_emulator::Config&) {});
    ASSERT_TRUE(c->init("", "", false, token(), project(), wssHost(), kShort));
    nextStartWorks(*c, "pooled");
    // Nothing of the abandoned handshake arrives later.
    c.reset();
    EXPECT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);
}

// A listener that takes connections into its backlog and never answers: a TLS handshake to it
// stays under way.
class SilentListener {
  public:
    SilentListener() : mFd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(mFd, 8) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listener";
        }
        mPort = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (mFd >= 0) ::close(mFd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return mPort; }

  private:
    int mFd;
    int mPort = 0;
};

// From the callback of another connection on the same runtime the cancel cannot wait: B's close
// event still comes, once, whether B was still in its handshake or open and recognising.
TEST_F(Cancel, FromAnotherConnectionsCallbackOnTheRuntime) {
    SilentListener silent;
    for (bool handshaking : {true, false}) {
        SCOPED_TRACE(handshaking ? "B in its handshake" : "B open");
        auto shared = std::make_shared<com::vessik::speech::RAsrRuntime>(1);
        rasr_test::EventRecorder bEvents;
        auto b = std::make_unique<WebSocketClient>("b");
        b->setCaFile(caFile());
        b->setRuntime(shared);
        b->setMessageHandler(bEvents.callback());
        const std::string host =
            handshaking ? "wss://127.0.0.1:" + std::to_string(silent.port()) : wssHost();
        ASSERT_TRUE(b->start(host + "/v1/" + project() + "/rasr/short-stream", token()));
        if (!handshaking) {
            ASSERT_TRUE(bEvents.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        }

        auto a = std::make_unique<WebSocketClient>("a");
        a->setCaFile(caFile());
        a->setRuntime(shared);
        std::atomic<bool> cancelled{false};
        a->setMessageHandler([&](RAsrEvent* e) {
            const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
            delete e;
            if (open) {
                b->cancel();
                cancelled = true;
            }
        });
        ASSERT_TRUE(a->start(wssHost() + "/v1/" + project() + "/rasr/short-stream", token()));
        ASSERT_TRUE(waitFor([&] { return cancelled.load(); }));
        EXPECT_TRUE(bEvents.waitFor(kClose, "session close"));
        EXPECT_EQ(bEvents.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);
        a.reset();
        b.reset();
        EXPECT_EQ(bEvents.count(kClose), 1u);
    }
}

}  // namespace
