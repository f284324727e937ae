#pragma once

#include <string>
#include <vector>

namespace rasr_bench {

// A child process with its standard output readable line by line; terminated (SIGTERM, then
// SIGKILL after a grace period) and reaped when the object goes.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool spawn(const std::vector<std::string>& argv, std::string* error);
    // Reads one line of the child's stdout (without the line feed); false at EOF or after
    // `timeoutMs`.
    bool readLine(std::string* line, int timeoutMs);
    int pid() const { return mPid; }
    void stop();

  private:
    int mPid = -1;
    int mOut = -1;
    std::string mBuffer;
};

}  // namespace rasr_bench
