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

namespace rasr_cli {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

namespace {

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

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

bool readAllFrom(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (1u << 20)) return true;  // a secret is a line, not a megabyte
    }
}

}  // namespace

bool readSecretFile(const std::string& path, std::string& secret, std::string& error,
                    std::string& warning) {
    std::string text;
    if (path == "-") {
        if (!readAllFrom(STDIN_FILENO, text)) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
    } else {
        Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.fd < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mode & (S_IRGRP | S_IROTH))) {
            warning = path + " is readable by other users (chmod 600 " + path + ")";
        }
        if (!readAllFrom(file.fd, text)) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    secret = firstLine(text);
    std::fill(text.begin(), text.end(), '\0');
    if (secret.empty()) {
        error = (path == "-" ? std::string("standard input") : path) +
                " holds no secret (empty first line)";
        return false;
    }
    return true;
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
