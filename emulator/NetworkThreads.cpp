#include "NetworkThreads.h"

#include <algorithm>
#include <exception>

namespace rasr_emulator {

int NetworkThreads::resolve(int threads) {
    if (threads > 0) return threads;
    return std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
}

void NetworkThreads::start(int threads, Log log) {
    mLog = std::move(log);
    const int n = resolve(threads);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning = size_t(n);
    }
    mThreads.reserve(size_t(n));
    for (int i = 0; i < n; ++i) mThreads.emplace_back([this] { run(); });
}

void NetworkThreads::run() {
    for (;;) {
        try {
            mIo.run();
            break;
        } catch (const std::exception& e) {
            if (mLog) mLog(std::string("network thread: ") + e.what());
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mRunning == 0) mDone.notify_all();
}

void NetworkThreads::finish(std::chrono::milliseconds grace) {
    if (mThreads.empty()) return;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mDone.wait_for(lock, grace, [this] { return mRunning == 0; })) mIo.stop();
    }
    for (std::thread& t : mThreads) t.join();
    mThreads.clear();
}

}  // namespace rasr_emulator
