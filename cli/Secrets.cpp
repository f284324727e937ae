#include "Secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Output.h"

namespace rasr_cli {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

namespace {

// A secret is one line; a token of this service is a few KiB.
constexpr size_t kMaxSecretLine = 64 * 1024;

// Closes a descriptor on every path out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class LineRead { Ok, Failed, TooLong };

// Reads up to the first line end (or the end of the input), a byte at a time: when standard
// input carries the secret and then the audio, the audio stays unread for the audio reader, and
// a secret typed or piped without an end of input is taken at its line end.
LineRead readFirstLine(int fd, std::string& line) {
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineRead::Failed;
        if (n == 0 || c == '\n') break;
        if (line.size() >= kMaxSecretLine) return LineRead::TooLong;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::Ok;
}

bool readLineFrom(int fd, const std::string& name, std::string& secret, std::string& error) {
    std::string line;
    const LineRead got = readFirstLine(fd, line);
    if (got == LineRead::Failed) {
        error = name + ": " + std::strerror(errno);
    } else if (got == LineRead::TooLong) {
        error = name + ": the first line is longer than " + std::to_string(kMaxSecretLine) +
                " bytes; a secret is one line";
    } else if (line.empty()) {
        error = name + " holds no secret (empty first line)";
    } else {
        secret = line;
    }
    std::fill(line.begin(), line.end(), '\0');
    return error.empty();
}

}  // namespace

bool readSecretFile(const std::string& path, std::string& secret, std::string& error,
                    std::string& warning) {
    error.clear();
    if (path == "-") return readLineFrom(STDIN_FILENO, "standard input", secret, error);
    const std::string name = shortened(path, kPathLimit);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        error = name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) st.st_mode = 0;
    if (S_ISDIR(st.st_mode)) {
        error = name + " is a directory, not a file holding a secret";
        return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH))) {
        warning = name + " is readable by other users (chmod 600 " + name + ")";
    }
    return readLineFrom(file.fd, name, secret, error);
}

namespace {

// Echo must come back even when the prompt is interrupted.
int gPromptFd = -1;
struct termios gPromptSaved {};

extern "C" void restoreEchoAndExit(int sig) {
    if (gPromptFd >= 0) ::tcsetattr(gPromptFd, TCSAFLUSH, &gPromptSaved);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

bool promptSecret(const std::string& prompt, std::string& secret) {
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0) return false;
    struct termios saved {};
    if (::tcgetattr(tty.fd, &saved) != 0) return false;
    if (::write(tty.fd, prompt.data(), prompt.size()) < 0) return false;

    gPromptSaved = saved;
    gPromptFd = tty.fd;
    auto oldInt = std::signal(SIGINT, restoreEchoAndExit);
    auto oldTerm = std::signal(SIGTERM, restoreEchoAndExit);
    struct termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;
    bool ok = ::tcsetattr(tty.fd, TCSAFLUSH, &quiet) == 0;
    std::string line;
    while (ok) {
        char c;
        const ssize_t n = ::read(tty.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = !line.empty();
            break;
        }
        if (c == '\n' || c == '\r') break;
        line.push_back(c);
    }
    ::tcsetattr(tty.fd, TCSAFLUSH, &saved);
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    gPromptFd = -1;
    if (::write(tty.fd, "\n", 1) < 0) {
        // Only the cosmetic line end is lost.
    }
    secret = line;
    std::fill(line.begin(), line.end(), '\0');
    return ok;
}

}  // namespace rasr_cli
