/*
 * Runs decoding jobs on threads attached to a pool, keeps each lane's jobs in order on its strand,
 * and counts their cost as backlog from posting until they are done.
 */
#include "DecoderThreads.h"

#include <asio/post.hpp>

namespace rasr_emulator {

DecoderThreads::DecoderThreads(int threads) {
    try {
        for (int i = 0; i < threads; ++i) mThreads.emplace_back([this] { mPool.attach(); });
    } catch (...) {
        stop();
        throw;
    }
}

void DecoderThreads::stop() {
    // Comes before the joins, because attach() keeps a thread until the pool stops.
    mPool.stop();
    for (std::thread& t : mThreads) t.join();
    mThreads.clear();
    mPool.join();
}

DecoderLane::DecoderLane(DecoderThreads& threads, BacklogCounters& counters,
                         std::shared_ptr<StreamLogic> logic, Deliver deliver)
    : mStrand(asio::make_strand(threads.pool())), mState(std::make_shared<State>()) {
    mState->counters = &counters;
    mState->logic = std::move(logic);
    mState->deliver = std::move(deliver);
}

void DecoderLane::post(size_t cost, Work work) {
    BacklogCounters& counters = *mState->counters;
    const size_t waiting = mState->backlog += cost;
    // Lanes raise the peak from their connections' strands at the same time.
    size_t seen = counters.peak.load();
    // A failed exchange reloads `seen`, so the loop ends once the peak is at least `waiting`.
    while (waiting > seen && !counters.peak.compare_exchange_weak(seen, waiting)) {
    }
    counters.now += cost;
    asio::post(mStrand, [state = mState, cost, work = std::move(work)]() {
        std::vector<Reply> out;
        if (!state->cancelled) work(*state->logic, out);
        // Cancelled jobs give their cost back too, or the shared count would never fall.
        state->backlog -= cost;
        state->counters->now -= cost;
        if (!out.empty()) state->deliver(std::move(out));
    });
}

}  // namespace rasr_emulator
