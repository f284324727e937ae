#pragma once

// Internal: the event loops of a runtime, one per thread, shared by its connections. A connection
// is pinned to one loop for its whole life, so that its handlers, the reads of many connections
// that one wake-up finds ready, and the pieces their writers gathered meanwhile all run on one
// thread without handing anything to another. Each connection's handlers run on its own strand,
// so one client's events stay in order and never overlap; a loop whose every thread is held in
// an application's callback gets another thread for the time it is held (LoopPool.cpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    /// callback) the threads are left to finish by themselves instead. In a child of fork, which
    /// has none of the threads, nothing is stopped or joined: the state is left behind.
    ~LoopPool();

    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    /// The loop for a new connection: the one with the fewest connections given to it so far
    /// that are still running.
    asio::io_context& assign();
    /// The connection on `io` has ended: its loop counts one less.
    void release(asio::io_context& io);
    unsigned threads() const;
    /// True on any of this pool's threads.
    bool onPoolThread() const;
    /// True in a child of fork of the process that made the pool: no thread runs its loops
    /// there, and nothing of it may be used (its mutexes may have been copied held).
    bool inherited() const;

    static unsigned defaultThreads();

    /// The runtime lets `pool` go: connections still finishing keep it, and an exit of the
    /// process waits (a little) for its threads rather than run its cleanup under them.
    static void orphan(std::shared_ptr<LoopPool> pool);

    /// Runs `step` on `io`'s thread within kFlushTick. Steps asked for while that loop is
    /// already flushing wait for its next tick instead of waking its thread each: with many
    /// streams, one wake-up carries the pieces of all of them. The first step after a quiet
    /// tick runs at once.
    void soon(asio::io_context& io, std::function<void()> step);
    static constexpr std::chrono::milliseconds kFlushTick{5};

    /// Held around an application's callback on a pool thread: a loop whose threads are all
    /// held so for longer than kStallLook gets a spare thread until one of them returns.
    class InCallback {
      public:
        InCallback();
        ~InCallback();
        InCallback(const InCallback&) = delete;
        InCallback& operator=(const InCallback&) = delete;

      private:
        void* mLoop;
    };
    static constexpr std::chrono::milliseconds kStallLook{25};

    /// A handler threw out of the loop. Which connection's it was is not known here, so every
    /// watcher hears `what` (on the pool thread where it was caught) and looks at its own
    /// connection. Returns the id for unwatch.
    uint64_t watch(std::function<void(const std::string& what)> watcher);
    void unwatch(uint64_t id);

    struct Loop;

  private:
    // Held by every thread too, so that a thread left to finish on its own still has its loops.
    struct State;
    struct Orphans;
    void stopAndJoin();

    std::shared_ptr<State> mState;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
