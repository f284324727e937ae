#pragma once

/// @file
/// Event loops and threads that many streams share.

#include <memory>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

namespace internal {
class LoopPool;
}  // namespace internal

/// A small pool of threads, each running an event loop, that many streams share instead of one
/// worker thread per connection. Give it to RAsrClient::setRuntime before start; every
/// connection the client makes from then on, rebuilds included, runs on it, pinned to one of the
/// loops (the one with the fewest connections when it starts).
///
/// Guarantees: the events of one client arrive in order and never two at once (each connection
/// has a strand of its own); events of different clients may arrive at the same time, on any of
/// the pool's threads. writeAudio frames the piece on the calling thread and never wakes another:
/// the loop sends what its connections hold at most 5 ms later (at once after an idle spell).
/// A callback that blocks holds its own thread: once every thread of a loop has been held in
/// callbacks for about 25-50 ms, a spare thread runs that loop's other connections until one of
/// them returns (at most as many spares as threads).
///
/// Destruction: safe at any time. Each client holds the runtime's loop while it has a
/// connection on it, so dropping the last reference to the runtime while clients live leaves
/// them running; the threads end once the last of those connections has ended. A process that
/// exits while connections of a runtime it let go are still finishing waits for them (at most
/// 2 s) and joins the threads, so that the TLS library's exit-time cleanup never runs under
/// them; a runtime still held (by a client that lives) is not waited for. The TLS setup
/// (one context per CA bundle, and the sessions that rebuilds resume) is shared by every
/// connection of the process, with or without a runtime.
///
/// After fork: a runtime belongs to the process that made it, whose threads run its loops; a
/// child of fork has none of them. There, destroying the runtime (or a client whose connection
/// was on it, or on a worker thread of its own) returns at once and frees nothing of the
/// parent's: its threads' state, the connections and their loops are left behind as copied,
/// since a parent thread may have held any of their locks at the fork. A client started in the
/// child on the inherited runtime fails to start (the log says to make a new runtime in this
/// process); a connection inherited from the parent reads as closed there, so that the next
/// write rebuilds it in the child, and closing or cancelling it does nothing. A runtime made in
/// the child works as any other. The parent's streams are not affected.
class VESSIK_SPEECH_API RAsrRuntime {
  public:
    /// `threads` 0 picks the default: up to 4, never more than the machine's cores.
    /// Throws std::system_error (std::errc::resource_unavailable_try_again) when the system
    /// refuses one of the threads (a pids or process limit, no address space for its stack);
    /// the threads it had started have ended by then, and nothing is left behind.
    explicit RAsrRuntime(unsigned threads = 0);
    ~RAsrRuntime();

    RAsrRuntime(const RAsrRuntime&) = delete;
    RAsrRuntime& operator=(const RAsrRuntime&) = delete;

    /// The number of threads that run the runtime's connections.
    unsigned threads() const;

    /// The loop itself, for the library's transport.
    std::shared_ptr<internal::LoopPool> loopPool() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
