#include "transport/LoopPool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <openssl/ssl.h>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/processors/base.hpp>
#include <websocketpp/transport/asio/base.hpp>
#include <websocketpp/transport/asio/security/base.hpp>
#include <websocketpp/transport/base/connection.hpp>

#include "common/ThisProcess.h"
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
    const pid_t pid = thisProcess();
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::thread watchman;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    int spares = 0;  // spare threads running (under mutex)
    int live = 0;    // loop threads and the watchman not yet returned (under mutex)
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
    void returned();
    // Until every thread has returned, or `deadline`.
    bool awaitEnd(std::chrono::steady_clock::time_point deadline);
    // The watchman sleeps until a callback begins (under `mutex` for the wait).
    std::atomic<bool> watchmanIdle{false};
};

namespace {

// The pool and the loop whose thread this is; a thread belongs to one loop of one pool only.
thread_local const void* tPoolState = nullptr;
thread_local LoopPool::Loop* tLoop = nullptr;
thread_local int tCallbackDepth = 0;

// At most this long, a process that exits waits for the threads of the runtimes it let go.
constexpr std::chrono::seconds kExitBound{2};

}  // namespace

// The pools whose runtime is gone while their threads still finish the last connections'
// handlers, and the threads of pools destroyed on one of their own threads, which cannot join
// themselves. A process that exits right after letting its runtime go would otherwise run the
// TLS library's and the logger's exit-time cleanup while those threads still use them: the exit
// waits for them (bounded) and joins them. Parked threads are joined as soon as they have ended,
// at the next pool let go, so that a program that makes many runtimes keeps none.
struct LoopPool::Orphans {
    // A forked child keeps what it inherited for good: the threads are the parent's.
    struct Parked {
        pid_t pid;
        std::weak_ptr<State> state;
        std::vector<std::thread> threads;
        bool inherited() const { return pid != thisProcess(); }
    };
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> orphaned;
    std::vector<Parked> parked;
    bool exiting = false;  // no pool is waited for any more
    bool joining = false;  // no thread is joined any more

    // Never destroyed: a thread left running past the exit's bound may still reach it. Made
    // after the TLS library is initialised, whose own exit-time cleanup is therefore registered
    // first and runs after the wait, and after the WebSocket library's error categories, which
    // the connections' handlers compare every error with: each is made at its first use, and
    // destroyed at exit before anything registered earlier, such as this wait.
    static Orphans& get() {
        static Orphans* const orphans = [] {
            OPENSSL_init_ssl(0, nullptr);
            makeErrorCategories();
            auto* o = new Orphans;
            std::atexit([] { get().atExit(); });
            // Held across fork, so that a child never inherits it locked by a thread it has not.
            pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                           [] { get().mutex.unlock(); });
            return o;
        }();
        return *orphans;
    }

    static void makeErrorCategories() {
        (void)websocketpp::error::get_category();
        (void)websocketpp::processor::error::get_processor_category();
        (void)websocketpp::transport::error::get_category();
        (void)websocketpp::transport::asio::error::get_category();
        (void)websocketpp::transport::asio::socket::get_socket_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        (void)asio::error::get_ssl_category();
        (void)asio::ssl::error::get_stream_category();
    }

    // False for a pool a forked child inherited: its mutex may have been copied held.
    static bool ended(const std::weak_ptr<State>& weak) {
        const std::shared_ptr<State> s = weak.lock();
        if (!s) return true;
        if (s->pid != thisProcess()) return false;
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->live == 0 && s->spares == 0;
    }

    // Under `mutex`.
    void reap() {
        orphaned.erase(std::remove_if(orphaned.begin(), orphaned.end(),
                                      [](const std::weak_ptr<State>& w) { return w.expired(); }),
                       orphaned.end());
        for (auto it = parked.begin(); it != parked.end();) {
            if (it->inherited() || !ended(it->state)) {
                ++it;
                continue;
            }
            for (std::thread& t : it->threads) t.join();
            it = parked.erase(it);
        }
    }

    void orphan(const std::shared_ptr<State>& state) {
        std::lock_guard<std::mutex> lock(mutex);
        reap();
        if (!exiting) orphaned.push_back(state);
    }

    void park(const std::shared_ptr<State>& state, std::vector<std::thread> threads) {
        std::lock_guard<std::mutex> lock(mutex);
        reap();
        if (joining) {
            for (std::thread& t : threads) t.detach();
            return;
        }
        parked.push_back(Parked{thisProcess(), state, std::move(threads)});
    }

    void atExit() {
        std::vector<std::weak_ptr<State>> waited;
        {
            std::lock_guard<std::mutex> lock(mutex);
            exiting = true;
            waited.swap(orphaned);
        }
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        for (const auto& weak : waited) awaitEnd(weak, deadline);
        // Now with the pools that were let go on their own threads during the wait.
        std::vector<Parked> joined;
        {
            std::lock_guard<std::mutex> lock(mutex);
            joining = true;
            for (Parked& p : parked) {
                if (!p.inherited()) joined.push_back(std::move(p));
            }
            parked.erase(std::remove_if(parked.begin(), parked.end(),
                                        [](const Parked& p) { return !p.inherited(); }),
                         parked.end());
        }
        for (Parked& p : joined) {
            awaitEnd(p.state, deadline);
            const bool done = ended(p.state);
            for (std::thread& t : p.threads) {
                if (done && t.get_id() != std::this_thread::get_id()) {
                    t.join();
                } else {
                    t.detach();
                }
            }
        }
    }

    // The exit of a forked child, or from one of the pool's own threads (a callback that exits):
    // nothing of it could end meanwhile.
    static void awaitEnd(const std::weak_ptr<State>& weak,
                         std::chrono::steady_clock::time_point deadline) {
        const std::shared_ptr<State> s = weak.lock();
        if (!s || s->pid != thisProcess() || tPoolState == s.get()) return;
        s->awaitEnd(deadline);
    }
};

unsigned LoopPool::defaultThreads() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(4u, cores);
}

LoopPool::LoopPool(unsigned threads) : mState(std::make_shared<State>()) {
    Orphans::get();
    const unsigned n = threads == 0 ? defaultThreads() : threads;
    for (unsigned i = 0; i < n; ++i) mState->loops.push_back(std::make_unique<Loop>(mState.get()));
    // Counted before each start, so that a thread that returns at once is never seen below zero.
    auto counted = [this](auto start) {
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            ++mState->live;
        }
        try {
            start();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mState->mutex);
            --mState->live;
            throw;
        }
    };
    try {
        for (unsigned i = 0; i < n; ++i) {
            std::shared_ptr<State> state = mState;
            Loop& loop = *mState->loops[i];
            counted([&] {
                mState->threads.emplace_back([state, &loop]() { State::run(state, loop); });
            });
        }
        std::shared_ptr<State> state = mState;
        counted([&] { mState->watchman = std::thread([state]() { State::watch(state); }); });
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
    // Joining from a pool thread would wait for the very handler that is running this: the
    // threads are joined once they have ended, by whoever lets a pool go next, or at exit.
    if (!onPoolThread()) {
        stopAndJoin();
        return;
    }
    mState->letEnd();
    std::vector<std::thread> threads = std::move(mState->threads);
    mState->threads.clear();
    if (mState->watchman.joinable()) threads.push_back(std::move(mState->watchman));
    Orphans::get().park(mState, std::move(threads));
}

void LoopPool::orphan(std::shared_ptr<LoopPool> pool) {
    if (!pool) return;
    const bool inherited = pool->inherited();
    const std::shared_ptr<State> state = pool->mState;
    pool.reset();
    if (!inherited) Orphans::get().orphan(state);
}

void LoopPool::State::run(const std::shared_ptr<State>& state, Loop& loop) {
    tPoolState = state.get();
    tLoop = &loop;
    ++loop.runners;
    runCatching([&loop] { loop.io.run(); },
                [&state](const std::string& what) { state->caught(what); });
    --loop.runners;
    state->returned();
}

void LoopPool::State::returned() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --live;
    }
    cv.notify_all();
}

bool LoopPool::State::awaitEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_until(lock, deadline, [this] { return live == 0 && spares == 0; });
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
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->spares;
    }
    state->cv.notify_all();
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
    lock.unlock();
    state->returned();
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
    return mState->pid != thisProcess();
}

bool LoopPool::onPoolThread() const {
    return tPoolState == mState.get();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
