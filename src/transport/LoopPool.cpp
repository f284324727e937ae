#include "transport/LoopPool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <unistd.h>

#include <asio/post.hpp>

#include "common/ThreadStart.h"
#include "log/Log.h"
#include "transport/RunCatching.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

struct LoopPool::Loop {
    explicit Loop(State* s) : state(s) {}
    State* const state;  // the pool's, which outlives its loops
    // Safe for more than one thread: a spare thread may join the one that runs it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::atomic<int> connections{0};
    // Threads running `io` now, and how many of them are in an application's callback; every
    // entry into a callback counts, so that a look can tell a held thread from a busy one.
    std::atomic<int> runners{0};
    std::atomic<int> inCallback{0};
    std::atomic<uint64_t> entries{0};
    uint64_t lastEntries = 0;   // the watchman's, for a hold
    uint64_t quietEntries = 0;  // the watchman's, for quiet
    // A spare thread is on its way (set by the watchman, cleared once the spare counts itself).
    std::atomic<bool> sparePending{false};
    // The system refused this hold its spare (the watchman's): it tries again at every look, but
    // says so once per hold, not 40 times a second.
    bool spareRefused = false;
    // The steps for the next tick; `ticking` while a flush is posted or its timer armed (then
    // only that chain touches `tick`).
    std::mutex dueMutex;
    std::vector<std::function<void()>> due;
    std::vector<std::function<void()>> running;  // the flush's own, reused
    bool ticking = false;
    asio::steady_timer tick{io};
};

struct LoopPool::State {
    // The process whose threads run the loops: a child of fork has a copy without them.
    const pid_t pid = getpid();
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::thread watchman;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    int spares = 0;  // spare threads running (under mutex)
    std::mutex watchMutex;
    uint64_t nextWatch = 1;
    std::map<uint64_t, std::function<void(const std::string&)>> watchers;

    void threw(const std::string& what);
    // A handler threw out of a loop, which runs on: logged, and every watcher told.
    void caught(const std::string& what) {
        RASR_ERROR("RAsrRuntime event loop error {}", what);
        threw(what);
    }
    static void run(const std::shared_ptr<State>& state, Loop& loop);
    static void spare(const std::shared_ptr<State>& state, Loop& loop);
    static void watch(const std::shared_ptr<State>& state);
    static void flush(const std::shared_ptr<State>& state, Loop& loop);
    void lookForHeldLoops(const std::shared_ptr<State>& self);
    void letEnd();
    bool quiet();
    // The watchman sleeps until a callback begins (under `mutex` for the wait).
    std::atomic<bool> watchmanIdle{false};
};

namespace {

// The pool and the loop whose thread this is; a thread belongs to one loop of one pool only.
thread_local const void* tPoolState = nullptr;
thread_local LoopPool::Loop* tLoop = nullptr;
thread_local int tCallbackDepth = 0;

}  // namespace

unsigned LoopPool::defaultThreads() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(4u, cores);
}

LoopPool::LoopPool(unsigned threads) : mState(std::make_shared<State>()) {
    const unsigned n = threads == 0 ? defaultThreads() : threads;
    for (unsigned i = 0; i < n; ++i) mState->loops.push_back(std::make_unique<Loop>(mState.get()));
    try {
        for (unsigned i = 0; i < n; ++i) {
            std::shared_ptr<State> state = mState;
            Loop& loop = *mState->loops[i];
            mState->threads.emplace_back([state, &loop]() { State::run(state, loop); });
        }
        std::shared_ptr<State> state = mState;
        mState->watchman = std::thread([state]() { State::watch(state); });
    } catch (...) {
        // The system refused a thread (a pids limit, RLIMIT_NPROC, no address space for a
        // stack): the threads already started must be joined, or their destruction aborts.
        stopAndJoin();
        throw;
    }
}

// The watchman stops looking, and each loop's thread ends once its loop has nothing left to run.
void LoopPool::State::letEnd() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    for (auto& loop : loops) loop->work.reset();
}

void LoopPool::stopAndJoin() {
    mState->letEnd();
    if (mState->watchman.joinable()) mState->watchman.join();
    for (std::thread& t : mState->threads) t.join();
    mState->threads.clear();
}

LoopPool::~LoopPool() {
    if (inherited()) {
        // A copy inherited by a child of fork: the threads are the parent's, joining them would
        // wait for ever, and the mutexes, the loops and the handlers they hold may be mid-use as
        // copied. Nothing of it is touched; the state is left behind.
        (void)new std::shared_ptr<State>(std::move(mState));
        return;
    }
    // Joining from a pool thread would wait for the very handler that is running this.
    if (!onPoolThread()) {
        stopAndJoin();
        return;
    }
    mState->letEnd();
    if (mState->watchman.joinable()) mState->watchman.detach();
    for (std::thread& t : mState->threads) t.detach();
}

void LoopPool::State::run(const std::shared_ptr<State>& state, Loop& loop) {
    tPoolState = state.get();
    tLoop = &loop;
    ++loop.runners;
    runCatching([&loop] { loop.io.run(); },
                [&state](const std::string& what) { state->caught(what); });
    --loop.runners;
}

// A spare thread runs a held loop until one of the loop's other threads is free again, or the
// loop has nothing left to run.
void LoopPool::State::spare(const std::shared_ptr<State>& state, Loop& loop) {
    tPoolState = state.get();
    tLoop = &loop;
    ++loop.runners;
    loop.sparePending = false;
    for (;;) {
        runCatching([&loop] { loop.io.run_for(kStallLook * 4); },
                    [&state](const std::string& what) { state->caught(what); });
        if (loop.io.stopped() || loop.inCallback.load() < loop.runners.load() - 1) break;
    }
    --loop.runners;
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->spares;
}

// Looks at every loop each kStallLook: one whose threads are all in callbacks, none of which has
// returned since the last look, gets a spare thread (at most as many spares as loops).
void LoopPool::State::watch(const std::shared_ptr<State>& state) {
    tPoolState = state.get();
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        if (state->quiet()) {
            // An idle runtime does not wake up: the next callback to begin wakes the watchman.
            state->cv.wait(lock, [&state] { return state->stopping || !state->watchmanIdle; });
            continue;
        }
        if (state->cv.wait_for(lock, kStallLook, [&state] { return state->stopping; })) break;
        state->lookForHeldLoops(state);
    }
}

// Quiet: no callback began on any loop since the last look, and none is running. The watchman is
// marked idle first and the loops looked at after, so that a callback beginning meanwhile is
// either seen here or sees the mark and wakes it. A runtime under load is never quiet, so its
// callbacks do not wake the watchman one by one.
bool LoopPool::State::quiet() {
    bool still = true;
    for (auto& loop : loops) {
        const uint64_t entered = loop->entries.load();
        if (entered != loop->quietEntries) still = false;
        loop->quietEntries = entered;
    }
    if (!still) return false;
    watchmanIdle = true;
    for (auto& loop : loops) {
        if (loop->inCallback.load() > 0 || loop->entries.load() != loop->quietEntries) {
            watchmanIdle = false;
            return false;
        }
    }
    return true;
}

void LoopPool::State::lookForHeldLoops(const std::shared_ptr<State>& self) {
    for (auto& l : loops) {
        Loop& loop = *l;
        const uint64_t entered = loop.entries.load();
        const bool held = loop.inCallback.load() >= loop.runners.load() && loop.runners > 0 &&
                          entered == loop.lastEntries;
        loop.lastEntries = entered;
        if (!held) loop.spareRefused = false;
        if (!held || loop.sparePending || spares >= static_cast<int>(loops.size())) continue;
        try {
            // Set first, so that the same hold does not get a second spare at the next look.
            loop.sparePending = true;
            std::thread t =
                startThread("a held runtime loop", [self, &loop] { spare(self, loop); });
            t.detach();
            ++spares;
        } catch (const ThreadRefused& e) {
            loop.sparePending = false;
            if (!loop.spareRefused) RASR_ERROR("RAsrRuntime {}", e.what());
            loop.spareRefused = true;
        }
    }
}

// A callback within a callback on the same thread (a close event delivered from inside one)
// holds no more threads than the outer one: only the outermost counts.
LoopPool::InCallback::InCallback() : mLoop(tCallbackDepth++ == 0 ? tLoop : nullptr) {
    if (mLoop == nullptr) return;
    Loop& loop = *static_cast<Loop*>(mLoop);
    ++loop.inCallback;
    ++loop.entries;
    if (loop.state->watchmanIdle.load() && loop.state->watchmanIdle.exchange(false)) {
        std::lock_guard<std::mutex> lock(loop.state->mutex);
        loop.state->cv.notify_all();
    }
}

LoopPool::InCallback::~InCallback() {
    --tCallbackDepth;
    if (mLoop != nullptr) --static_cast<Loop*>(mLoop)->inCallback;
}

asio::io_context& LoopPool::assign() {
    Loop* best = mState->loops.front().get();
    for (auto& loop : mState->loops) {
        if (loop->connections.load() < best->connections.load()) best = loop.get();
    }
    ++best->connections;
    return best->io;
}

void LoopPool::release(asio::io_context& io) {
    for (auto& loop : mState->loops) {
        if (&loop->io == &io) --loop->connections;
    }
}

void LoopPool::soon(asio::io_context& io, std::function<void()> step) {
    Loop* loop = nullptr;
    for (auto& l : mState->loops) {
        if (&l->io == &io) loop = l.get();
    }
    if (loop == nullptr) {
        asio::post(io, std::move(step));
        return;
    }
    bool post;
    {
        std::lock_guard<std::mutex> lock(loop->dueMutex);
        loop->due.push_back(std::move(step));
        post = !loop->ticking;
        loop->ticking = true;
    }
    if (post) {
        std::shared_ptr<State> state = mState;
        asio::post(loop->io, [state, loop] { State::flush(state, *loop); });
    }
}

// Ticks on while steps keep coming, and stops at the first tick that finds none, so that an
// idle loop does not wake up at all.
void LoopPool::State::flush(const std::shared_ptr<State>& state, Loop& loop) {
    {
        std::lock_guard<std::mutex> lock(loop.dueMutex);
        loop.running.swap(loop.due);
        if (loop.running.empty()) {
            loop.ticking = false;
            return;
        }
    }
    for (std::function<void()>& step : loop.running) {
        // A step that threw must neither stop the ticks, which every connection's sends wait
        // for, nor keep the steps after it from running.
        try {
            step();
        } catch (const std::exception& e) {
            RASR_ERROR("RAsrRuntime event loop error {}", e.what());
        } catch (...) {
            // Out of flush, it would leave `ticking` set with no tick armed: the loop's sends
            // would wait for ever.
            RASR_ERROR("RAsrRuntime event loop error {}", "unknown exception");
        }
    }
    loop.running.clear();
    loop.tick.expires_after(kFlushTick);
    loop.tick.async_wait([state, &loop](const asio::error_code&) { flush(state, loop); });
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

unsigned LoopPool::threads() const {
    return static_cast<unsigned>(mState->loops.size());
}

bool LoopPool::inherited() const {
    return mState->pid != getpid();
}

bool LoopPool::onPoolThread() const {
    return tPoolState == mState.get();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
