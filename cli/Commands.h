#pragma once

// The rasr subcommands. Each takes the words after its name, prints to the streams of `io`, and
// returns the process's exit status.

#include <cstdio>
#include <string>
#include <vector>

namespace rasr_cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the connection failed, the service refused or reported an error
constexpr int kExitUsage = 2;    // bad options or bad input
constexpr int kExitDiscarded = 3;  // rasr stream: the buffer let audio go that it never sent again

struct Io {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool outIsTerminal = false;  // redraw interim text in place
    size_t terminalColumns = 80;
};

int runStream(const std::vector<std::string>& args, const Io& io);
int runToken(const std::vector<std::string>& args, const Io& io);
int runRecognize(const std::vector<std::string>& args, const Io& io);
int runTranscribe(const std::vector<std::string>& args, const Io& io);

std::string mainHelp();
std::string versionText();

/// Dispatches `args` (argv without the program name) to a subcommand.
int runMain(const std::vector<std::string>& args, const Io& io);

}  // namespace rasr_cli
