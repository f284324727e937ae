#pragma once
// The threads that run the emulator's connections: one event loop per thread, each connection on
// one loop for its whole life (accepting deals them out in turn). A connection's work stays on
// its loop's thread, so a message and its reply are handled without waking another thread, and
// loops share nothing but the records, the session map and the counters. Each connection's work
// is still serialised on its strand (websocketpp's, which the sessions share for their timers and
// the decoder's replies), so that nothing depends on a loop having one thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace rasr_emulator {

class NetworkThreads {
  public:
    using Log = std::function<void(const std::string&)>;

    // `threads` <= 0: the default, min(8, hardware threads). The loops exist from here on; their
    // threads from start().
    explicit NetworkThreads(int threads);
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    size_t size() const { return mLoops.size(); }
    asio::io_context& loop(size_t i) { return *mLoops[i]; }

    // A thread per loop; an exception that escapes a handler is logged and the thread goes back
    // to its loop. The loops run until stop(), whether or not they have work. Throws
    // std::system_error when the system refuses a thread, once those started have ended.
    void start(Log log);
    // Every loop returns as soon as its current handler has; thread-safe.
    void stop();
    // Waits up to `grace` for stop(), calls it if nobody has, and joins every thread.
    void finish(std::chrono::milliseconds grace);

  private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    void run(asio::io_context& loop);

    std::vector<std::unique_ptr<asio::io_context>> mLoops;
    std::vector<Guard> mGuards;
    Log mLog;
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::condition_variable mDone;
    size_t mRunning = 0;  // threads still in their loop
};

}  // namespace rasr_emulator
