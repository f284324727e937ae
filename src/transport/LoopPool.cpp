#include "transport/LoopPool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// The pool whose thread this is, for onPoolThread; a thread belongs to one pool only.
thread_local const void* tPoolState = nullptr;

}  // namespace

unsigned LoopPool::defaultThreads() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(4u, cores);
}

LoopPool::LoopPool(unsigned threads)
    : mState(std::make_shared<State>()), mWork(asio::make_work_guard(mState->io)) {
    const unsigned n = threads == 0 ? defaultThreads() : threads;
    try {
        for (unsigned i = 0; i < n; ++i) {
            std::shared_ptr<State> state = mState;
            mThreads.emplace_back([state]() { run(state); });
        }
    } catch (...) {
        // The system refused a thread (a pids limit, RLIMIT_NPROC, no address space for a
        // stack): the threads already started must be joined, or their destruction aborts.
        stopAndJoin();
        throw;
    }
}

void LoopPool::stopAndJoin() {
    mWork.reset();
    for (std::thread& t : mThreads) t.join();
    mThreads.clear();
}

LoopPool::~LoopPool() {
    mWork.reset();
    const bool own = onPoolThread();
    for (std::thread& t : mThreads) {
        // Joining from a pool thread would wait for the very handler that is running this.
        if (own) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void LoopPool::run(const std::shared_ptr<State>& state) {
    tPoolState = state.get();
    for (;;) {
        // A handler that threw must not take the other connections down with it; its own
        // connection is ended by its watcher.
        std::string what;
        try {
            state->io.run();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        RASR_ERROR("RAsrRuntime event loop error {}", what);
        state->threw(what);
    }
}

void LoopPool::State::threw(const std::string& what) {
    std::vector<std::function<void(const std::string&)>> heard;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        for (const auto& w : watchers) heard.push_back(w.second);
    }
    for (const auto& watcher : heard) {
        try {
            watcher(what);
        } catch (...) {
            RASR_ERROR("RAsrRuntime event loop error {}", "a watcher threw");
        }
    }
}

uint64_t LoopPool::watch(std::function<void(const std::string& what)> watcher) {
    std::lock_guard<std::mutex> lock(mState->watchMutex);
    const uint64_t id = mState->nextWatch++;
    mState->watchers.emplace(id, std::move(watcher));
    return id;
}

void LoopPool::unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mState->watchMutex);
    mState->watchers.erase(id);
}

void LoopPool::soon(std::function<void()> step) {
    bool post;
    {
        std::lock_guard<std::mutex> lock(mState->dueMutex);
        mState->due.push_back(std::move(step));
        post = !mState->ticking;
        mState->ticking = true;
    }
    if (post) {
        std::shared_ptr<State> state = mState;
        asio::post(mState->io, [state] { State::flush(state); });
    }
}

// Ticks on while steps keep coming, and stops at the first tick that finds none, so that an
// idle pool does not wake up at all.
void LoopPool::State::flush(const std::shared_ptr<State>& state) {
    {
        std::lock_guard<std::mutex> lock(state->dueMutex);
        state->running.swap(state->due);
        if (state->running.empty()) {
            state->ticking = false;
            return;
        }
    }
    for (std::function<void()>& step : state->running) {
        // A step that threw must neither stop the ticks, which every connection's sends wait
        // for, nor keep the steps after it from running.
        try {
            step();
        } catch (const std::exception& e) {
            RASR_ERROR("RAsrRuntime event loop error {}", e.what());
        }
    }
    state->running.clear();
    state->tick.expires_after(kFlushTick);
    state->tick.async_wait([state](const asio::error_code&) { flush(state); });
}

asio::io_context& LoopPool::context() {
    return mState->io;
}

unsigned LoopPool::threads() const {
    return static_cast<unsigned>(mThreads.size());
}

bool LoopPool::onPoolThread() const {
    return tPoolState == mState.get();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
