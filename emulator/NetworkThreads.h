#pragma once
// The threads that run the emulator's event loop. Every connection's work is serialised on its
// own strand (websocketpp's, which the sessions share for their timers and the decoder's
// replies), so connections run in parallel and each one in order. Accepting has a strand of its
// own in the wiring.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace rasr_emulator {

class NetworkThreads {
  public:
    using Log = std::function<void(const std::string&)>;

    // `threads` <= 0: the default, min(4, hardware threads).
    static int resolve(int threads);

    explicit NetworkThreads(asio::io_context& io) : mIo(io) {}
    ~NetworkThreads() { finish(std::chrono::milliseconds(0)); }
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    // Runs the loop on `threads` threads; an exception that escapes a handler is logged and that
    // thread goes back to the loop.
    void start(int threads, Log log);
    // Waits up to `grace` for the loop to run out of work or be stopped, stops it if it has not,
    // and joins every thread.
    void finish(std::chrono::milliseconds grace);
    size_t size() const { return mThreads.size(); }

  private:
    void run();

    asio::io_context& mIo;
    Log mLog;
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::condition_variable mDone;
    size_t mRunning = 0;  // threads still in the loop
};

}  // namespace rasr_emulator
