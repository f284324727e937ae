#pragma once
// A fixed set of threads for slow work (speech decoding), and serial queues on top of it so that
// the jobs of one connection run one at a time and in order while different connections run in
// parallel.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rasr_emulator {

class WorkerPool {
  public:
    explicit WorkerPool(int threads) {
        for (int i = 0; i < threads; ++i) mThreads.emplace_back([this] { run(); });
    }
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping) return;
            mJobs.push_back(std::move(job));
        }
        mCv.notify_one();
    }

    // Runs what is already running to its end, drops what waits, joins.
    void shutdown() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            dropped.swap(mJobs);
        }
        mCv.notify_all();
        for (auto& t : mThreads) {
            if (t.joinable()) t.join();
        }
        mThreads.clear();
        std::lock_guard<std::mutex> lock(mMutex);
        mJobs.clear();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCv.wait(lock, [this] { return mStopping || !mJobs.empty(); });
                if (mStopping) return;
                job = std::move(mJobs.front());
                mJobs.pop_front();
            }
            job();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<std::function<void()>> mJobs;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};

// Jobs posted here run on the pool one after the other, in posting order.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(WorkerPool& pool) : mPool(pool) {}

    void post(std::function<void()> job) {
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mJobs.push_back(std::move(job));
            if (!mScheduled) {
                mScheduled = true;
                schedule = true;
            }
        }
        if (schedule) {
            auto self = shared_from_this();
            mPool.post([self] { self->drain(); });
        }
    }

  private:
    // One job per turn, then back into the pool's queue, so that a busy connection cannot keep a
    // thread from the others.
    void drain() {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        job();
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            again = !mJobs.empty();
            mScheduled = again;
        }
        if (again) {
            auto self = shared_from_this();
            mPool.post([self] { self->drain(); });
        }
    }

    WorkerPool& mPool;
    std::mutex mMutex;
    std::deque<std::function<void()>> mJobs;
    bool mScheduled = false;
};

}  // namespace rasr_emulator
