// rasr: the command-line tool for the speech-recognition service.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard descriptor would be handed to the next file opened (the log, a socket),
    // and output meant for the terminal would land there. Standard output closed is an error
    // (rasr prints nothing else of use); standard input and error read and write nothing.
    const bool outClosed = !isOpen(STDOUT_FILENO);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!isOpen(fd) && ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            return rasr_cli::kExitFailure;
        }
    }
    if (outClosed) {
        std::fprintf(stderr, "rasr: standard output is closed\n");
        return rasr_cli::kExitFailure;
    }

    // A reader that goes away (rasr stream ... | head) makes writes fail with EPIPE, which ends
    // the command quietly, rather than killing the process with its connection half-closed.
    std::signal(SIGPIPE, SIG_IGN);

    rasr_cli::Io io;
    io.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    struct winsize ws {};
    if (io.outIsTerminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        io.terminalColumns = ws.ws_col;
    }
    return rasr_cli::runMain(std::vector<std::string>(argv + 1, argv + argc), io);
}
