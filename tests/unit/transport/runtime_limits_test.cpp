// A runtime whose threads the system refuses: the C++ constructor throws std::system_error and
// rasr_runtime_new returns RASR_ERR_RESOURCE, each once the threads it had started have ended,
// instead of the process aborting with threads still joinable. Each case runs in a child process
// of its own whose thread allowance (RLIMIT_NPROC) is lowered first.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/speech_c.h>

#include "support/ThreadLimit.h"

namespace {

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
    const int after = threadsNow();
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

}  // namespace
