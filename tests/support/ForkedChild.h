#pragma once
// Waiting for a child of fork without letting it hang the test: the child reports through its
// exit status (it _exit()s, never returning into the test framework), and the parent waits for
// it within a bound and kills it after.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// ThreadSanitizer cannot follow a child that starts threads after a multi-threaded fork (it ends
// such a child at its first new thread).
#if defined(__SANITIZE_THREAD__)
#define RASR_FORK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RASR_FORK_UNDER_TSAN 1
#endif
#endif

namespace rasr_test {

// What exitStatusWithin gives for a child that was still running at the bound (killed then).
constexpr int kChildHung = -1;

// The exit status of `pid`, 128 + the signal that ended it, or kChildHung.
inline int exitStatusWithin(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kChildHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace rasr_test
