#pragma once
// Threads for the slow engine's work (speech decoding), so that it never stalls the network
// thread, and a lane per connection on them: the jobs of one lane run one at a time and in
// posting order, different lanes in parallel. What waits in a lane is counted, so that the
// network thread can bound it (back-pressure, refusals).
//
// asio::thread_pool and a strand per lane. A strand runs the jobs that are ready in one turn
// before it yields the thread, so a busy connection may hold a thread for what it has queued;
// that is bounded by the decoder backlog bound (Config::maxDecoderBacklogBytes).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "Replies.h"
#include "StreamLogic.h"

namespace rasr_emulator {

// The backlog over every lane; kept by the emulator, so that it outlives the threads.
struct BacklogCounters {
    std::atomic<size_t> now{0};   // bytes posted, not yet decoded
    std::atomic<size_t> peak{0};  // the most one lane has had waiting
};

class DecoderThreads {
  public:
    // Throws std::system_error when the system refuses a thread, once those started have ended.
    explicit DecoderThreads(int threads);
    // Every lane must be gone first: a strand may not outlive its pool.
    ~DecoderThreads() { stop(); }
    DecoderThreads(const DecoderThreads&) = delete;
    DecoderThreads& operator=(const DecoderThreads&) = delete;

    // In no particular order (one-shot requests).
    void post(std::function<void()> job) { asio::post(mPool, std::move(job)); }
    // Runs what is already running to its end and joins; what still waits never runs, and goes
    // with this object.
    void stop();
    asio::thread_pool& pool() { return mPool; }

  private:
    // The pool's own threads are not used: when one of them cannot be made, the pool's
    // constructor throws with the others still waiting for work, and its members' destruction
    // joins them forever. These threads attach to the pool instead.
    asio::thread_pool mPool{0};
    std::vector<std::thread> mThreads;
};

class DecoderLane {
  public:
    using Work = std::function<void(StreamLogic&, std::vector<Reply>&)>;
    // Called on a decoder thread with the replies of one job, when there are any.
    using Deliver = std::function<void(std::vector<Reply>)>;

    DecoderLane(DecoderThreads& threads, BacklogCounters& counters,
                std::shared_ptr<StreamLogic> logic, Deliver deliver);

    // On the connection's strand only: `work` runs after every job posted before it; `cost` counts
    // against the backlog until it has run.
    void post(size_t cost, Work work);
    size_t backlog() const { return mState->backlog; }
    // The connection has gone: nobody is left to read what the jobs not yet begun would decode,
    // so they are dropped undone.
    void cancel() { mState->cancelled = true; }

  private:
    // Shared with the jobs, which may outlive the lane.
    struct State {
        std::atomic<size_t> backlog{0};
        std::atomic<bool> cancelled{false};
        BacklogCounters* counters = nullptr;
        std::shared_ptr<StreamLogic> logic;
        Deliver deliver;
    };

    asio::strand<asio::thread_pool::executor_type> mStrand;
    std::shared_ptr<State> mState;
};

}  // namespace rasr_emulator
