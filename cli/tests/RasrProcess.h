#pragma once

// The rasr program as a real process, for what only a process shows: its standard descriptors
// (a pipe, a closed one, /dev/full), signals (Ctrl-C is SIGINT), and input it shares with a
// secret. The program's path comes from the build (RASR_BINARY).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rasr_cli_test {

/// The contents of the file at `path` ("" when there is none).
inline std::string readFile(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

/// A descriptor for a child's standard stream, closed on exec in this process.
inline int openFor(const std::string& path, int flags) {
    return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

/// A pipe whose ends are closed on exec: only the descriptor given to the child survives there.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

class RasrProcess {
  public:
    /// Starts rasr with `args`, this process's environment plus `env` ("NAME=value"), and `in`,
    /// `out`, `err` as its standard input, output and error (-1: closed).
    RasrProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
                int out, int err) {
        std::vector<std::string> argvText = {RASR_BINARY};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) envText.emplace_back(*e);
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        for (std::string& a : argvText) argv.push_back(&a[0]);
        for (std::string& e : envText) envp.push_back(&e[0]);
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int fds[3] = {in, out, err};
        for (int target = 0; target < 3; ++target) {
            if (fds[target] < 0) {
                posix_spawn_file_actions_addclose(&actions, target);
            } else {
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
            }
        }
        // The child starts with Ctrl-C's default action, whatever this process does with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int rc = posix_spawn(&mPid, RASR_BINARY, &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    ~RasrProcess() {
        if (!mReaped) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &mStatus, 0);
        }
    }
    RasrProcess(const RasrProcess&) = delete;
    RasrProcess& operator=(const RasrProcess&) = delete;

    void signal(int sig) const { ::kill(mPid, sig); }

    /// Waits for the process to end, at most `bound` (a guard against a hang, not a speed
    /// check); true when it ended.
    bool wait(std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!mReaped) {
            const pid_t got = ::wait4(mPid, &mStatus, WNOHANG, &mUsage);
            if (got == mPid) {
                mReaped = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return true;
    }
    bool running() {
        if (!mReaped && ::wait4(mPid, &mStatus, WNOHANG, &mUsage) == mPid) mReaped = true;
        return !mReaped;
    }

    /// The exit status, or -1 when it did not exit (killed by a signal, or still running).
    int exitCode() const { return mReaped && WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1; }
    /// The signal that ended it, or 0.
    int killedBy() const { return mReaped && WIFSIGNALED(mStatus) ? WTERMSIG(mStatus) : 0; }
    /// The most memory the process held at once (its peak resident set), in KiB; 0 until it
    /// was reaped.
    long peakRssKb() const { return mReaped ? mUsage.ru_maxrss : 0; }

  private:
    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
    struct rusage mUsage {};
};

}  // namespace rasr_cli_test
