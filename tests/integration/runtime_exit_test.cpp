// A process that exits right after letting its runtime go, while the runtime's threads are still
// finishing a connection's close: the exit waits for those threads and joins them before the
// exit-time cleanup that runs after it (the TLS library's among it), instead of running that
// cleanup under them; and, as an instrumented build sees, nothing those threads use was destroyed
// by the exit before the wait. Runs in a child process of its own (a death test), whose exit is
// the test.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"
#include "support/ThreadLimit.h"

namespace {

using namespace rasr_faults;
using com::vessik::speech::RAsrRuntime;
using Clock = std::chrono::steady_clock;

// How late the service answers the client's close: long enough that the runtime's threads are
// certainly still at it when the process exits, well within the at most 2 s that an exit waits.
constexpr int kCloseAnsweredAfterMs = 1000;
// What a joined thread may still take to leave the kernel's count; far less than the close's
// delay, so that a thread still finishing the close at the exit is seen as one.
constexpr std::chrono::milliseconds kJoinedThreadSettle(250);

// Child exit statuses, apart from a sanitizer's (1). A child that died of a signal gives the
// parent that instead.
enum ChildExit {
    kJoinedAtExit = 0,
    kThreadsStillRunningAtExit = 10,
    kNoConnection = 11,
    kNoRecognition = 12,
    kNotDestroyed = 13,
};

// What a normal exit would have removed: the certificates this child's emulator made, and its
// working directory with its log, which stays, as a failed run's does, when it failed.
void leaveNothingBehind(bool passed) {
    std::error_code ec;
    std::filesystem::remove_all(EmulatorFixture::certDir(), ec);
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!passed || ec || here.filename().string().rfind("proc-", 0) != 0) return;
    std::filesystem::current_path(here.parent_path(), ec);
    if (!ec) std::filesystem::remove_all(here, ec);
}

std::atomic<int> gBaseline{-1};
std::atomic<Clock::rep> gExitCalled{0};

// Registered before the runtime is made, so that it runs after every exit-time handler the
// library registers (which run in the reverse order of registration), and before the TLS
// library's, which the emulator's start registered earlier still.
void lookAtThreadsOnTheWayOut() {
    const int baseline = gBaseline.load();
    const int now = rasr_test::threadsSettledAt(baseline, kJoinedThreadSettle);
    const auto waited = Clock::now() - Clock::time_point(Clock::duration(gExitCalled.load()));
    std::fprintf(stderr, "threads at exit %d, baseline %d, %lld ms after exit was called\n", now,
                 baseline,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    leaveNothingBehind(now == baseline);
    _exit(now == baseline ? kJoinedAtExit : kThreadsStillRunningAtExit);
}

class RuntimeExit : public ClientFixture {
  protected:
    void exitWhileTheRuntimeFinishesAClose();
};

// The client destroys itself from its own callback, so that its close goes on on the runtime's
// thread; the service answers that close late; the application lets the runtime go and exits at
// once.
void RuntimeExit::exitWhileTheRuntimeFinishesAClose() {
    std::atexit(lookAtThreadsOnTheWayOut);
    // After the emulator started: its threads run in this process too.
    gBaseline = rasr_test::baselineThreadCount();
    auto runtime = std::make_shared<RAsrRuntime>(1);
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_ptr<RAsrClient> c = client("exiting", Auth::Token);
    Events seen;
    const CallBackFunction record = seen.callback();
    c->setMessageHandler([&](RAsrEvent* e) {
        const bool started = e->getType() == RAsrEvent::TYPE_SENTENCESTART;
        record(e);
        if (!started) return;
        std::lock_guard<std::mutex> lock(mutex);
        c.reset();
        cv.notify_all();
    });
    c->setRuntime(runtime);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!c->start()) _exit(kNoConnection);
    }
    if (!seen.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN)) _exit(kNoConnection);
    {
        // The service stops reading once it has the START, which the destruction's close follows.
        std::lock_guard<std::mutex> lock(mutex);
        if (!watch.writeUntilSent(*c, "exiting", speech(3200))) _exit(kNoRecognition);
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !c; })) _exit(kNotDestroyed);
    lock.unlock();
    runtime.reset();
    gExitCalled = Clock::now().time_since_epoch().count();
    std::exit(0);
}

TEST_F(RuntimeExit, ExitRightAfterLettingTheRuntimeGoWaitsForItsThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    restart([](rasr_emulator::Config& c) { c.faults.stopReadingMs = kCloseAnsweredAfterMs; });
    EXPECT_EXIT(exitWhileTheRuntimeFinishesAClose(), testing::ExitedWithCode(kJoinedAtExit),
                "threads at exit");
}

}  // namespace
