#pragma once

// Internal: the lines that rasr_log_queue_sink keeps until the application takes them. Bounded,
// so that an application that stops taking them costs a fixed amount of memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class CLogQueue {
  public:
    static constexpr size_t kMaxLines = 4096;

    /// The process's queue. Never destroyed: a library thread may still log while the process
    /// exits.
    static CLogQueue& instance();

    void push(int level, const char* text, size_t length);
    /// The oldest line, waiting at most `timeoutMs` (negative: no bound); false when none came.
    bool pop(int timeoutMs, int* level, std::string* text);
    size_t dropped();

  private:
    struct Line {
        int level;
        std::string text;
    };
    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<Line> mLines;
    size_t mDropped = 0;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
