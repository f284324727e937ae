// A child made by fork, after the parent's streams used the continuity policy, streams with the
// policy of its own: a connection it loses while it writes nothing is rebuilt by the policy's own
// turns (a thread made in the child), not only on the next write.

#include <vessik/speech/RAsrClient.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ForkedChild.h"
#include "support/ProbeAudio.h"

// The child here must start the policy's own threads, which ThreadSanitizer cannot follow.

namespace {

using com::vessik::speech::_CONTINUE;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;

class ContinuityFork : public EmulatorFixture {
  protected:
    std::unique_ptr<RAsrClient> client(rasr_test::EventRecorder& events) {
        auto c = std::make_unique<RAsrClient>("fork");
        c->init("", "", false, token(), project(), wssHost(), _CONTINUE);
        c->setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "no");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        ContinuityOptions o;
        o.pingIntervalMs = 0;  // a ping would keep the idle connection open
        c->setContinuity(o);
        return c;
    }
};

// The child writes a sentence without its end and then nothing: the service lets the idle
// connection go, and only the policy's turns can rebuild it and replay the sentence. Exit status
// 0 when they did and the sentence came back final.
int childStreams(std::unique_ptr<RAsrClient> c, rasr_test::EventRecorder& events) {
    if (!c->start()) return 2;
    c->writeAudio(rasr_test::speech(1000));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c->getContinuityStats().replayed == 0) {
        if (std::chrono::steady_clock::now() > giveUp) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c->send_end();
    c->close();
    const bool final =
        events.waitCount([](const rasr_test::Event& e) { return e.text.rfind("FINAL ", 0) == 0; },
                         1, std::chrono::seconds(30));
    return final ? 0 : 4;
}

TEST_F(ContinuityFork, ChildStreamsWithAPolicyOfItsOwn) {
#ifdef RASR_FORK_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support new threads after a multi-threaded fork";
#endif
    restart([](rasr_emulator::Config& c) { c.idleTimeoutMs = 500; });
    // The parent's stream keeps the process's repair scheduler alive across the fork.
    rasr_test::EventRecorder parentEvents;
    auto parent = client(parentEvents);
    ASSERT_TRUE(parent->start());
    parent->writeAudio(rasr_test::speech(100));
    ASSERT_TRUE(parentEvents.waitFor(RAsrEvent::TYPE_SENTENCESTART));
    rasr_test::EventRecorder childEvents;
    auto childClient = client(childEvents);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Nothing of the parent's runs here: its objects are left alone, not destroyed.
        _exit(childStreams(std::move(childClient), childEvents));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    parent->send_end();
    parent->close();
}

}  // namespace
