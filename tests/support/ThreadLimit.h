#pragma once
// For tests of what happens when the system refuses a thread: run in a child process of its own
// (a death test), whose thread allowance (RLIMIT_NPROC) is lowered first.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace rasr_test {

// A user id no other process runs as, so that its process count is this child's alone: one per
// child, since ctest runs several such tests at once and RLIMIT_NPROC counts every process of a
// user.
inline uid_t loneId() {
    return static_cast<uid_t>(200000 + getpid());
}

inline int threadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The thread count once it has come back down to `baseline`, or what it still is after a generous
// bound: a joined thread may still be counted for a moment while the kernel finishes its exit,
// while one left behind stays counted.
inline int threadsSettledAt(int baseline,
                            std::chrono::milliseconds within = std::chrono::seconds(10)) {
    int now = threadsNow();
    const auto bound = std::chrono::steady_clock::now() + within;
    while (now > baseline && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = threadsNow();
    }
    return now;
}

// A death test's child is a fresh run of the test program, whose working directory of its own is
// removed at a normal exit only; the child ends with _exit, so the directory goes now, while it
// is empty and still this user's.
inline void leaveEmptyWorkingDirectory() {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec || !std::filesystem::is_empty(here, ec) || ec) return;
    if (here.filename().string().rfind("proc-", 0) != 0) return;
    std::filesystem::current_path(here.parent_path(), ec);
    if (!ec) std::filesystem::remove(here, ec);
}

// Lets the process start `spare` more threads at most. Root is not held to RLIMIT_NPROC, so it
// first becomes a user of its own; anyone else gets no spare thread at all (their other processes
// count against the limit too).
inline void allowOnlySpareThreads(rlim_t spare) {
    // A thread started and joined first, so that a sanitizer's own helper thread, which starts
    // with the first thread, is counted before and after alike.
    std::thread([] {}).join();
    leaveEmptyWorkingDirectory();
    rlim_t limit = 0;
    if (geteuid() == 0) {
        if (setgid(loneId()) != 0 || setuid(loneId()) != 0) _exit(3);
        limit = static_cast<rlim_t>(threadsNow()) + spare;
    }
    const struct rlimit lim = {limit, limit};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(4);
}

}  // namespace rasr_test
