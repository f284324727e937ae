// A server that forks its workers after its streams began on a shared runtime: the child lets go
// of what it inherited (the runtime, the clients on it, a client on a worker thread of its own)
// at once, without joining threads it does not have or taking locks they may have held, refuses
// to start on the inherited runtime, and streams on connections and a runtime of its own. The
// parent's streams go on as before.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/speech_c.h>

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
    kInheritedStreamServed = 15,
    kHung = rasr_test::kChildHung,
};

std::string childStepName(int code) {
    static const std::map<int, std::string> names = {
        {kStartedOnInheritedRuntime, "a client started on the inherited runtime"},
        {kLettingGoTookLong, "letting go of what it inherited took too long"},
        {kInheritedOwnLoopDidNotRebuild, "the inherited own-loop client got no final"},
        {kNewRuntimeStreamFailed, "a stream on the child's own runtime got no final"},
        {kThrew, "the child threw"},
        {kInheritedStreamServed, "a call on an inherited C stream was not refused"},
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

// Forks taken while the parent's threads write, read events and close and reopen C streams on a
// runtime: every child lets go of each inherited handle (a write, a close, a free) and of the
// runtime at once, whichever lock a parent thread held at that fork, and the parent streams on.
TEST_F(RuntimeFork, ChildLetsGoOfCStreamsCaughtMidCallAtEveryFork) {
#ifdef RASR_FORK_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support new threads after a multi-threaded fork";
#endif
    rasr_runtime* runtime = nullptr;
    ASSERT_EQ(rasr_runtime_new(2, &runtime), RASR_OK);
    const int n = 4;
    std::vector<rasr_stream*> streams(n, nullptr);
    auto open = [&](int i) {
        rasr_stream* s = nullptr;
        const std::string key = "fork-c-" + std::to_string(i);
        if (rasr_stream_new(key.c_str(), &s) != RASR_OK) return s;
        rasr_stream_init_token(s, mToken.c_str(), project().c_str(), wssHost().c_str(),
                               RASR_MODE_SHORT);
        rasr_stream_set_config(s, "pcm16k16bit", "english_16k_common", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
        rasr_stream_set_ca_file(s, caFile().c_str());
        rasr_stream_set_runtime(s, runtime);
        rasr_stream_start(s);
        return s;
    };
    for (int i = 0; i < n; ++i) ASSERT_NE(streams[size_t(i)] = open(i), nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    const std::string piece = speech(320, 5);
    // Streams 0..n-2 are written and their events read; the last is closed, freed and
    // reopened over and over.
    for (int i = 0; i + 1 < n; ++i) {
        busy.emplace_back([&, i] {
            rasr_stream* s = streams[size_t(i)];
            while (!stop) {
                rasr_stream_write(s, piece.data(), piece.size());
                (void)rasr_stream_queued_bytes(s);
                rasr_event* e = nullptr;
                if (rasr_stream_next_event(s, 1, &e) == RASR_OK && e) rasr_event_free(e);
            }
        });
    }
    // The child leaves the cycled one alone: the parent may have been freeing it at the fork.
    busy.emplace_back([&] {
        while (!stop) {
            rasr_stream_close(streams[size_t(n - 1)]);
            rasr_stream_free(streams[size_t(n - 1)]);
            streams[size_t(n - 1)] = open(n - 1);
        }
    });
    for (int fork_ = 0; fork_ < 20; ++fork_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + fork_ * 7));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i + 1 < n; ++i) {
                rasr_stream* s = streams[size_t(i)];
                if (rasr_stream_write(s, piece.data(), piece.size()) != RASR_ERR_STATE ||
                    rasr_stream_close(s) != RASR_ERR_STATE) {
                    _exit(kInheritedStreamServed);
                }
                rasr_stream_free(s);
            }
            rasr_runtime_free(runtime);
            _exit(0);
        }
        const int code = rasr_test::exitStatusWithin(pid, std::chrono::seconds(15));
        EXPECT_EQ(code, 0) << "fork " << fork_ << ": " << childStepName(code);
    }
    stop = true;
    for (auto& t : busy) t.join();
    for (rasr_stream* s : streams) rasr_stream_free(s);
    rasr_runtime_free(runtime);
}

}  // namespace
