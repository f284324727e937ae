#pragma once

// Internal: one event loop run by a small pool of threads, shared by the connections of a
// runtime. Each connection's handlers run on that connection's own strand, so one client's events
// stay in order and never overlap, while different clients' events run side by side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class LoopPool {
  public:
    /// `threads` 0 picks the default: up to 4, never more than the machine's cores. Throws
    /// std::system_error when a thread cannot be created, once the ones it started have ended.
    explicit LoopPool(unsigned threads);
    /// Lets the work still queued (connections finishing their closing handshake) run out, then
    /// joins the threads. On one of the pool's own threads (the last user let go from within a
    /// callback) the threads are left to finish by themselves instead.
    ~LoopPool();

    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    asio::io_context& context();
    unsigned threads() const;
    /// True on any of this pool's threads.
    bool onPoolThread() const;

    static unsigned defaultThreads();

    /// Runs `step` on one of the pool's threads within kFlushTick. Steps asked for while the
    /// pool is already flushing wait for its next tick instead of waking a thread each: with
    /// many streams, one wake-up carries the pieces of all of them. The first step after a
    /// quiet tick runs at once.
    void soon(std::function<void()> step);
    static constexpr std::chrono::milliseconds kFlushTick{5};

    /// A handler threw out of the loop. Which connection's it was is not known here, so every
    /// watcher hears `what` (on the pool thread where it was caught) and looks at its own
    /// connection. Returns the id for unwatch.
    uint64_t watch(std::function<void(const std::string& what)> watcher);
    void unwatch(uint64_t id);

  private:
    // Held by every thread too, so that a thread left to finish on its own still has its loop.
    struct State {
        asio::io_context io;
        std::mutex watchMutex;
        uint64_t nextWatch = 1;
        std::map<uint64_t, std::function<void(const std::string&)>> watchers;
        void threw(const std::string& what);
        // The steps for the next tick; `ticking` while a flush is posted or its timer is armed
        // (then only that chain touches `tick`).
        std::mutex dueMutex;
        std::vector<std::function<void()>> due;
        std::vector<std::function<void()>> running;  // the flush's own, reused
        bool ticking = false;
        asio::steady_timer tick{io};
        static void flush(const std::shared_ptr<State>& state);
    };
    static void run(const std::shared_ptr<State>& state);
    void stopAndJoin();

    std::shared_ptr<State> mState;
    asio::executor_work_guard<asio::io_context::executor_type> mWork;
    std::vector<std::thread> mThreads;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
