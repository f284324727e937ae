// A server that forks its workers after its streams began on a shared runtime: the child lets go
// of what it inherited (the runtime, the clients on it, a client on a worker thread of its own)
// at once, without joining threads it does not have or taking locks they may have held, refuses
// to start on the inherited runtime, and streams on connections and a runtime of its own. The
// parent's streams go on as before.

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"
#include "support/ForkedChild.h"

namespace {

using namespace rasr_faults;
using com::vessik::speech::RAsrRuntime;
using Clock = std::chrono::steady_clock;

// Not the fixture's client factory: its stream watch takes a process-wide lock on the library's
// threads, which a test's child must not depend on. The child stays away from everything of the
// test's that those threads touch.
struct Stream {
    std::string key;
    std::string audio;  // sent so far
    Events events;
    std::unique_ptr<RAsrClient> client;
};

// Child exit statuses: the step that failed. A child that hung, or died of a signal, gives the
// parent -1 or 128 + the signal instead.
enum ChildStep {
    kChildOk = 0,
    kStartedOnInheritedRuntime = 10,
    kLettingGoTookLong = 11,
    kInheritedOwnLoopDidNotRebuild = 12,
    kNewRuntimeStreamFailed = 13,
    kThrew = 14,
    kHung = rasr_test::kChildHung,
};

std::string childStepName(int code) {
    static const std::map<int, std::string> names = {
        {kStartedOnInheritedRuntime, "a client started on the inherited runtime"},
        {kLettingGoTookLong, "letting go of what it inherited took too long"},
        {kInheritedOwnLoopDidNotRebuild, "the inherited own-loop client got no final"},
        {kNewRuntimeStreamFailed, "a stream on the child's own runtime got no final"},
        {kThrew, "the child threw"},
        {kHung, "the child hung and was killed"},
    };
    const auto found = names.find(code);
    if (found != names.end()) return found->second;
    return code > 128 ? "the child died of signal " + std::to_string(code - 128) : "";
}

class RuntimeFork : public EmulatorFixture {
  protected:
    std::unique_ptr<Stream> stream(const std::string& key,
                                   const std::shared_ptr<RAsrRuntime>& runtime) {
        auto s = std::make_unique<Stream>();
        s->key = key;
        s->client = std::make_unique<RAsrClient>(key);
        s->client->init("", "", false, mToken, project(), wssHost(), STREAM_MODE::_SHORT);
        s->client->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                             "DEFAULT", "DEFAULT");
        s->client->setCaFile(caFile());
        s->client->setMessageHandler(s->events.callback());
        if (runtime) s->client->setRuntime(runtime);
        return s;
    }

    // Opens the recognition without audio (empty pieces, which also repair a connection that
    // is not usable, until the service acknowledges START), then sends `piece`.
    static bool openAndWrite(Stream& s, const std::string& piece) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (s.events.count(RAsrEvent::TYPE_SENTENCESTART) == 0) {
            if (Clock::now() > deadline) return false;
            s.client->writeAudio(std::string());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s.client->writeAudio(piece);
        s.audio += piece;
        return true;
    }

    // Sends the rest and END; true once the final over everything sent has come back.
    static bool finish(Stream& s, const std::string& rest) {
        s.client->writeAudio(rest);
        s.audio += rest;
        s.client->send_end();
        const bool final = s.events.waitFor(RAsrEvent::TYPE_SENTENCESTART, finalText(s.audio));
        s.client->close();
        return final;
    }

    // Issued by the parent's emulator, which alone serves: the child's copy of it issues
    // tokens that the one that answers never heard of.
    void SetUp() override {
        EmulatorFixture::SetUp();
        mToken = token();
    }
    std::string mToken;

    int childRun(std::vector<std::unique_ptr<Stream>>& onRuntime, Stream& ownLoop,
                 std::shared_ptr<RAsrRuntime>& runtime, std::shared_ptr<RAsrRuntime>& idle);
    int childStreamsAgain(Stream& ownLoop);
};

// In the child: lets go of the runtimes and the clients (after using one of them), then streams
// on the inherited own-loop client, rebuilt here, and on a runtime of its own.
int RuntimeFork::childRun(std::vector<std::unique_ptr<Stream>>& onRuntime, Stream& ownLoop,
                          std::shared_ptr<RAsrRuntime>& runtime,
                          std::shared_ptr<RAsrRuntime>& idle) {
    const auto begin = Clock::now();
    // What the application may still ask of the inherited clients returns at once: a close used
    // to wait for a recognition that no thread of the child carries on. A write repairs the
    // connection, which here means a start on the inherited runtime.
    onRuntime[0]->client->close();
    onRuntime[1]->client->cancel();
    onRuntime[2]->client->writeAudio(speech(3200, 7));
    std::unique_ptr<Stream> late = stream("fork-late", runtime);
    if (late->client->start()) return kStartedOnInheritedRuntime;
    late.reset();
    // The test's own records stay: a parent thread may have been inside one at the fork.
    for (auto& s : onRuntime) s->client.reset();
    runtime.reset();
    idle.reset();
    // Each client used to wait 5 s for a loop no thread runs, and a runtime without connections
    // (the last reference dropped here) joined its threads for ever.
    if (Clock::now() - begin > std::chrono::seconds(3)) return kLettingGoTookLong;
    return childStreamsAgain(ownLoop);
}

int RuntimeFork::childStreamsAgain(Stream& ownLoop) {
    // The parent's connection reads as closed here: the next write rebuilds it for the child,
    // whose events go to a record of the child's own.
    Stream rebuilt;
    rebuilt.client = std::move(ownLoop.client);
    rebuilt.key = ownLoop.key;
    rebuilt.client->setMessageHandler(rebuilt.events.callback());
    if (!openAndWrite(rebuilt, speech(3200, 21)) || !finish(rebuilt, speech(1600, 22))) {
        return kInheritedOwnLoopDidNotRebuild;
    }
    rebuilt.client.reset();
    auto own = std::make_shared<RAsrRuntime>(2);
    std::unique_ptr<Stream> s = stream("fork-child", own);
    if (!s->client->start() || !openAndWrite(*s, speech(3200, 31)) ||
        !finish(*s, speech(1600, 32))) {
        return kNewRuntimeStreamFailed;
    }
    return kChildOk;
}

TEST_F(RuntimeFork, ChildLetsGoOfTheInheritedRuntimeAtOnceAndStreamsOnItsOwn) {
#ifdef RASR_FORK_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support new threads after a multi-threaded fork";
#endif
    auto runtime = std::make_shared<RAsrRuntime>(2);
    // Made, as a pre-forking server makes one for its workers, but with no connection on it.
    auto idle = std::make_shared<RAsrRuntime>(1);
    std::vector<std::unique_ptr<Stream>> onRuntime;
    for (int i = 0; i < 3; ++i) {
        onRuntime.push_back(stream("fork-rt-" + std::to_string(i), runtime));
    }
    std::unique_ptr<Stream> ownLoop = stream("fork-own", nullptr);
    std::vector<Stream*> all;
    for (auto& s : onRuntime) all.push_back(s.get());
    all.push_back(ownLoop.get());
    for (Stream* s : all) ASSERT_TRUE(s->client->start()) << s->key;
    unsigned seed = 1;
    for (Stream* s : all) ASSERT_TRUE(openAndWrite(*s, speech(3200, seed++))) << s->key;

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = kThrew;
        try {
            code = childRun(onRuntime, *ownLoop, runtime, idle);
        } catch (...) {
        }
        _exit(code);
    }
    const int code = rasr_test::exitStatusWithin(pid, std::chrono::seconds(120));
    EXPECT_EQ(code, kChildOk) << childStepName(code);

    for (Stream* s : all) EXPECT_TRUE(finish(*s, speech(1600, seed++))) << s->key;
}

}  // namespace
