// A stream without a runtime whose threads the system refuses (a connection of its own needs its
// name resolver's first, then its event loop's; the policy its repair thread): the C++ start
// returns false, the C start RASR_ERR_RESOURCE with a text naming the thread, and a rebuild under
// the continuity policy backs off and tries again, each with a clear log line, no abort, no hang
// and no thread left behind. Each case runs in a child process of its own whose thread allowance
// (RLIMIT_NPROC) is lowered first; nothing listens where the connections go.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/speech_c.h>

#include "support/LoopbackPort.h"
#include "support/ThreadLimit.h"

namespace {

using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::LogOptions;
using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::STREAM_MODE;
using rasr_test::threadsNow;

const char kRefusal[] = "cannot start a thread for ";

// The refusal's log lines, counted, and the first shown on stderr for the parent to match.
std::atomic<int> gRefusalLines{0};

void watchLog() {
    LogOptions options;
    options.file.clear();
    options.sink = [](spdlog::level::level_enum, const std::string& text) {
        if (text.find(kRefusal) == std::string::npos) return;
        if (gRefusalLines.fetch_add(1) == 0) std::fprintf(stderr, "log: %s\n", text.c_str());
    };
    LogWrapper::setOptions(options);
}

std::string host() {
    return "wss://127.0.0.1:" + std::to_string(rasr_test::unusedLoopbackPort());
}

void configure(RAsrClient& client) {
    if (!client.init("", "", false, "token", "proj", host(), STREAM_MODE::_SHORT) ||
        !client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                          "DEFAULT", "DEFAULT")) {
        _exit(5);
    }
}

// True once `done` holds, polled within a bound against a hang.
bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool cppStartRefused() {
    RAsrClient client("refused");
    configure(client);
    const bool started = client.start();
    client.writeAudio(std::string(640, '\0'));  // no connection: an error line, nothing else
    return !started;
}

bool cStartRefused() {
    rasr_stream* stream = nullptr;
    const std::string service = host();
    if (rasr_stream_new("refused", &stream) != RASR_OK ||
        rasr_stream_init_token(stream, "token", "proj", service.c_str(), 0) != RASR_OK ||
        rasr_stream_set_config(stream, "pcm16k16bit", "english_16k_general", nullptr, nullptr,
                               nullptr, nullptr, nullptr) != RASR_OK) {
        _exit(5);
    }
    const rasr_status status = rasr_stream_start(stream);
    std::fprintf(stderr, "status %d: %s\n", static_cast<int>(status), rasr_last_error());
    rasr_stream_free(stream);
    return status == RASR_ERR_RESOURCE;
}

// The policy's repair thread is the first its first start needs.
bool policyStartRefused() {
    RAsrClient client("refused");
    configure(client);
    if (!client.setContinuity(ContinuityOptions())) _exit(6);
    return !client.start();
}

// The first connection gets its threads (and the policy its repair thread); the rebuilds after it
// failed do not, and keep coming at the back-off's pace instead of stopping or aborting.
bool rebuildRefused() {
    RAsrClient client("refused");
    configure(client);
    ContinuityOptions options;
    options.backoffInitialMs = 10;
    options.backoffMaxMs = 50;
    if (!client.setContinuity(options) || !client.start()) _exit(6);
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
    // An application streaming on: its pieces are held while the policy repairs.
    const bool retried = within(std::chrono::seconds(60), [&] {
        client.writeAudio(std::string(320, '\0'));
        return client.getContinuityStats().rebuilds >= 3;
    });
    std::fprintf(stderr, "rebuilds %llu\n",
                 static_cast<unsigned long long>(client.getContinuityStats().rebuilds));
    return retried;
}

struct Case {
    const char* name;
    bool (*run)();
    rlim_t spare;       // threads the child may start
    const char* shows;  // on the child's stderr
};

// Exits 0 when the case reported the refusal, logged it, and left no thread behind.
void runRefused(const Case& c) {
    watchLog();
    rasr_test::allowOnlySpareThreads(c.spare);
    const int before = threadsNow();
    const bool reported = c.run();
    const bool quiet = within(std::chrono::seconds(30), [&] { return threadsNow() <= before; });
    std::fprintf(stderr, "threads %d -> %d, refusal lines %d\n", before, threadsNow(),
                 gRefusalLines.load());
    _exit(reported && quiet && gRefusalLines.load() > 0 ? 0 : 1);
}

TEST(StartThreadLimits, ARefusedConnectionThreadIsAClearErrorAndLeavesNoThreadBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the child a process count of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"C++ start", cppStartRefused, 0,
         "log: .*cannot start a thread for a connection's name resolution: "},
        {"C start", cStartRefused, 0,
         "status 12: cannot start a thread for a connection's name resolution: "},
        {"C++ start under the policy", policyStartRefused, 0,
         "log: .*cannot start a thread for the continuity policy's repairs: "},
        {"rebuild under the policy", rebuildRefused, 3, "rebuilds [3-9]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(runRefused(c), testing::ExitedWithCode(0), c.shows);
    }
}

}  // namespace
