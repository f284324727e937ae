#pragma once
// Reading this test process's run.log. Every test process works in a directory of its own
// (TestMain.cpp), so every line of the run.log there is the process's own.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <vessik/speech/LogWrapper.h>

namespace rasr_test {

// The logger flushes on info and above only; lines below wait in its buffer until this.
inline void flushRunLog() {
    if (auto& lg = com::vessik::speech::LogWrapper::logger()) lg->flush();
}

// The whole of run.log in the working directory.
inline std::string runLog() {
    flushRunLog();
    std::ifstream in("run.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `text` occurs in run.log (overlapping occurrences count).
inline size_t logCount(const std::string& text) {
    const std::string log = runLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

inline bool logHas(const std::string& text) {
    return runLog().find(text) != std::string::npos;
}

// The part of run.log written since construction, for a test that looks at one flow among
// several of its own.
class LogTail {
  public:
    LogTail() : mStart(runLog().size()) {}
    std::string text() const {
        const std::string s = runLog();
        return s.substr(std::min(mStart, s.size()));
    }

  private:
    size_t mStart;
};

}  // namespace rasr_test
