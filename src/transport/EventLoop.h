#pragma once

// Internal: who runs one connection's event loop. Without a runtime the connection has a worker
// thread of its own that runs its endpoint's loop until the connection is over; with one, the
// endpoint is attached to one of the runtime's loops and the connection's handlers run on its
// strand there.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class LoopPool;

class EventLoop {
  public:
    using Endpoint = websocketpp::client<websocketpp::config::asio_tls_client>;

    /// `pool` null: a loop of its own.
    explicit EventLoop(std::shared_ptr<LoopPool> pool);
    /// Detaches a worker thread that was not joined (the connection was destroyed from within its
    /// own callback): the thread holds everything it still touches.
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// The runtime's pool; null for a loop of its own.
    const std::shared_ptr<LoopPool>& pool() const { return mPool; }
    bool pooled() const { return mPool != nullptr; }

    /// Gives the endpoint its io_context: a new one of its own, or the pool's. Throws
    /// ThreadRefused (logged) when the system refuses a new one its resolver's thread.
    void attach(Endpoint& endpoint);
    /// Starts running the connection's handlers. For a loop of its own that is a worker thread,
    /// which calls `ended` once the endpoint's loop has returned, and `threw` (on that thread,
    /// between two runs of the loop) with what a handler threw; a pooled loop already runs, and
    /// its pool tells its watchers (LoopPool::watch). Throws ThreadRefused (logged), not begun,
    /// when the system refuses the worker thread.
    void begin(std::shared_ptr<Endpoint> endpoint, std::function<void()> ended,
               std::function<void(const std::string&)> threw = nullptr);
    bool begun() const { return mBegun; }

    /// True on the thread that runs this loop's handlers (for a pooled loop: any pool thread).
    bool onLoopThread() const;
    /// Joins the worker thread of a loop of its own; never from that thread itself.
    void join();

  private:
    static void startResolver(websocketpp::lib::asio::io_service& context);
    static void runUntilOver(Endpoint& endpoint,
                             const std::function<void(const std::string&)>& threw);

    std::shared_ptr<LoopPool> mPool;
    // The pool's loop this connection is pinned to, once attached.
    websocketpp::lib::asio::io_service* mAssigned = nullptr;
    std::unique_ptr<std::thread> mThread;
    // Set by the worker itself before it runs anything, so that a handler can tell it is on that
    // thread even while begin is still storing the thread object.
    std::shared_ptr<std::atomic<std::thread::id>> mWorker;
    // Read by cancel on another thread and by a pooled connection's first handlers.
    std::atomic<bool> mBegun{false};
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
