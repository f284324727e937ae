// A runtime whose threads the system refuses: the C++ constructor throws std::system_error and
// rasr_runtime_new returns RASR_ERR_RESOURCE, each once the threads it had started have ended,
// instead of the process aborting with threads still joinable. Each case runs in a child process
// of its own whose thread allowance (RLIMIT_NPROC) is lowered first.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/speech_c.h>

#include "support/LoopbackPort.h"
#include "support/ThreadLimit.h"

namespace {

using com::vessik::speech::LogOptions;
using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrRuntime;
using rasr_test::allowOnlySpareThreads;
using rasr_test::threadsNow;

// Exits 0 when each interface reported the refusal and left no thread behind.
void createRuntimesOverTheLimit(bool cInterface) {
    allowOnlySpareThreads(3);
    const int before = threadsNow();
    if (cInterface) {
        rasr_runtime* runtime = nullptr;
        const rasr_status status = rasr_runtime_new(8, &runtime);
        std::fprintf(stderr, "status %d: %s\n", static_cast<int>(status), rasr_last_error());
        if (status != RASR_ERR_RESOURCE || runtime != nullptr) _exit(1);
    } else {
        try {
            RAsrRuntime runtime(8);
            _exit(1);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "system_error %d\n", e.code().value());
            if (e.code() != std::errc::resource_unavailable_try_again) _exit(1);
        }
    }
    const int after = rasr_test::threadsSettledAt(before);
    std::fprintf(stderr, "threads %d -> %d\n", before, after);
    _exit(after == before ? 0 : 2);
}

TEST(RuntimeLimits, ARefusedThreadIsAnErrorAndLeavesNoThreadBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createRuntimesOverTheLimit(false), testing::ExitedWithCode(0), "system_error 11");
    EXPECT_EXIT(createRuntimesOverTheLimit(true), testing::ExitedWithCode(0),
                "status 12: cannot create the runtime's threads: ");
}

// The limit leaves room for a smaller runtime, which still works as before.
TEST(RuntimeLimits, ARuntimeWithinTheLimitStillStarts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the child a process count of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            allowOnlySpareThreads(3);
            rasr_runtime* runtime = nullptr;
            const bool ok =
                rasr_runtime_new(2, &runtime) == RASR_OK && rasr_runtime_threads(runtime) == 2;
            rasr_runtime_free(runtime);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A callback that holds the runtime's only thread while the system refuses the spare thread the
// loop is due: the watchman tries again at every look, but the refusal is one log line for the
// whole hold, not one every look; the callback returns and the runtime goes on.
std::atomic<int> gSpareRefusals{0};

void holdTheLoopWhileSparesAreRefused() {
    LogOptions options;
    options.file.clear();
    options.sink = [](spdlog::level::level_enum, const std::string& text) {
        if (text.find("cannot start a thread for a held runtime loop") != std::string::npos) {
            ++gSpareRefusals;
        }
    };
    LogWrapper::setOptions(options);
    allowOnlySpareThreads(8);
    auto runtime = std::make_shared<RAsrRuntime>(1);
    RAsrClient client("held");
    const std::string host = "wss://127.0.0.1:" + std::to_string(rasr_test::unusedLoopbackPort());
    if (!client.init("", "", false, "token", "proj", host,
                     com::vessik::speech::STREAM_MODE::_SHORT) ||
        !client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                          "DEFAULT", "DEFAULT")) {
        _exit(5);
    }
    std::atomic<bool> returned{false};
    client.setMessageHandler([&](RAsrEvent* e) {
        const bool fail = e->getType() == RAsrEvent::TYPE_CONNECTION_FAIL;
        delete e;
        if (!fail) return;
        const struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
        // About 25 looks of the watchman.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        returned = true;
    });
    client.setRuntime(runtime);
    client.start();
    for (int i = 0; i < 3000 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "returned %d, refusal lines %d\n", returned.load() ? 1 : 0,
                 gSpareRefusals.load());
    _exit(returned && gSpareRefusals.load() == 1 ? 0 : 1);
}

TEST(RuntimeLimits, ARefusedSpareThreadIsOneLinePerHold) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the child a process count of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(holdTheLoopWhileSparesAreRefused(), testing::ExitedWithCode(0),
                "returned 1, refusal lines 1");
}

}  // namespace
