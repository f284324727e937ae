/*
 * Runs each event loop on its own thread and shuts them down together. Work guards keep idle loops
 * running, so they end through stop. A mutex-guarded count of running threads lets finish wait for
 * them before it joins.
 */
#include "NetworkThreads.h"

#include <algorithm>
#include <exception>

namespace rasr_emulator {

NetworkThreads::NetworkThreads(int threads) {
    // hardware_concurrency may return 0, which becomes one thread; 32 becomes 8.
    if (threads <= 0) threads = std::max(1, std::min(8, int(std::thread::hardware_concurrency())));
    for (int i = 0; i < threads; ++i) {
        // One thread runs each loop: asio may skip the locking that several would need.
        mLoops.push_back(std::make_unique<asio::io_context>(1));
        mGuards.push_back(asio::make_work_guard(*mLoops.back()));
    }
}

NetworkThreads::~NetworkThreads() {
    finish(std::chrono::milliseconds(0));
    // Guards refer to their loops, so they must go first.
    mGuards.clear();
    // In order: the first loop (accepting) holds connections that belong to the others.
    for (auto& loop : mLoops) loop.reset();
}

void NetworkThreads::start(Log log) {
    mLog = std::move(log);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set before any thread starts, so an early exit cannot bring the count to zero too soon.
        mRunning = mLoops.size();
    }
    try {
        for (auto& loop : mLoops) {
            asio::io_context* io = loop.get();
            mThreads.emplace_back([this, io] { run(*io); });
        }
    } catch (...) {
        stop();
        for (std::thread& t : mThreads) t.join();
        mThreads.clear();
        std::lock_guard<std::mutex> lock(mMutex);
        // Loops that never got a thread are still counted.
        mRunning = 0;
        throw;
    }
}

void NetworkThreads::run(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            break;
        } catch (const std::exception& e) {
            // Several threads may call the log at once.
            if (mLog) mLog(std::string("network thread: ") + e.what());
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mRunning == 0) mDone.notify_all();
}

void NetworkThreads::stop() {
    for (auto& loop : mLoops) loop->stop();
}

void NetworkThreads::finish(std::chrono::milliseconds grace) {
    if (mThreads.empty()) return;
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        done = mDone.wait_for(lock, grace, [this] { return mRunning == 0; });
    }
    if (!done) stop();
    // Joined without the mutex, which run needs to finish.
    for (std::thread& t : mThreads) t.join();
    mThreads.clear();
}

}  // namespace rasr_emulator
