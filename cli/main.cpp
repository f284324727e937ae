// rasr: the command-line tool for the speech-recognition service.

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv) {
    // A reader that goes away (rasr stream ... | head) ends the output, not the process with
    // its connection half-closed.
    std::signal(SIGPIPE, SIG_IGN);

    rasr_cli::Io io;
    io.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    struct winsize ws {};
    if (io.outIsTerminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        io.terminalColumns = ws.ws_col;
    }
    return rasr_cli::runMain(std::vector<std::string>(argv + 1, argv + argc), io);
}
