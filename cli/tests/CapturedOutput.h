#pragma once

// What a command run in this process printed, for the tests that call the tool's commands
// directly: its exit status, and its output and error streams read back from the temporary
// files they went to.

#include <cstdio>
#include <string>

namespace rasr_cli_test {

struct Result {
    int status = -1;
    std::string out, err;
};

/// Everything written to `f` so far; closes it.
inline std::string drain(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace rasr_cli_test
