/*
 * Runs a helper program and reads its standard output through a pipe, one line at a time with a
 * time limit. spawn() stores the process id and the read end, readLine() collects bytes in a
 * buffer until a line is complete, and stop() ends the process and closes the pipe.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace rasr_bench {

Child::~Child() {
    stop();
}

bool Child::spawn(const std::vector<std::string>& argv, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps just
    // its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would never reach end of file after the child
    // exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    mPid = pid;
    mOut = fds[0];
    return true;
}

bool Child::readLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered lines are served first, even when the time is up or the pipe is closed, because
        // one read may bring several.
        const size_t nl = mBuffer.find('\n');
        if (nl != std::string::npos) {
            *line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return true;
        }
        if (mOut < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        struct pollfd p {
            mOut, POLLIN, 0
        };
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = read(mOut, buf, sizeof buf);
        if (n <= 0) return false;
        mBuffer.append(buf, size_t(n));
    }
}

void Child::stop() {
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Up to 100 tries 50 ms apart give the child about five seconds to exit before SIGKILL.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(mPid, &status, WNOHANG) == mPid;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
        // Clearing the id makes a second stop(), such as the destructor's, harmless: it cannot
        // signal a process that has since been given the same number.
        mPid = -1;
    }
    if (mOut >= 0) {
        close(mOut);
        mOut = -1;
    }
}

}  // namespace rasr_bench
