#include "RepairScheduler.h"

#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::shared_ptr<RepairScheduler> RepairScheduler::acquire() {
    static std::mutex made;
    // Weak, so the scheduler ends with its last holder and the next acquire makes a new one.
    static std::weak_ptr<RepairScheduler> current;
    std::lock_guard<std::mutex> lock(made);
    std::shared_ptr<RepairScheduler> s = current.lock();
    if (!s) {
        s.reset(new RepairScheduler);
        current = s;
    }
    return s;
}

RepairScheduler::RepairScheduler() : mThread([this] { loop(); }) {}

RepairScheduler::~RepairScheduler() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
}

// The turn reaches the scheduler through a weak pointer, so the caller must keep the pointer from
// acquire for later asks to be queued.
std::shared_ptr<RepairScheduler::Turn> RepairScheduler::enrol(
    std::function<std::shared_ptr<void>()> run) {
    return std::shared_ptr<Turn>(new Turn(shared_from_this(), std::move(run)));
}

void RepairScheduler::queue(Clock::time_point due, std::weak_ptr<Turn> turn) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool first = mQueue.empty() || due < mQueue.begin()->first;
        mQueue.emplace(due, std::move(turn));
        if (!first) return;
    }
    mWake.notify_one();
}

void RepairScheduler::loop() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (mQueue.empty()) {
            mWake.wait(lock);
            continue;
        }
        const Clock::time_point due = mQueue.begin()->first;
        if (Clock::now() < due) {
            mWake.wait_until(lock, due);
            continue;
        }
        std::shared_ptr<Turn> turn = mQueue.begin()->second.lock();
        mQueue.erase(mQueue.begin());
        lock.unlock();
        if (turn) turn->fire();
        turn.reset();
        lock.lock();
    }
}

void RepairScheduler::Turn::at(Clock::time_point due) {
    {
        std::lock_guard<std::mutex> lock(mDueMutex);
        // With 100 pending, an ask for 150 is dropped, while one for 80 adds a second entry and
        // the one for 100 stays queued.
        if (mPending && mDue <= due) return;
        mPending = true;
        mDue = due;
    }
    if (std::shared_ptr<RepairScheduler> s = mScheduler.lock()) s->queue(due, shared_from_this());
}

void RepairScheduler::Turn::fire() {
    {
        std::lock_guard<std::mutex> lock(mDueMutex);
        // An entry queued for a later time than one already run still comes by: harmless, the
        // run only looks. From here on a new ask queues again.
        mPending = false;
    }
    for (;;) {
        // Declared outside the locked block so that the returned object is destroyed after
        // mRunMutex is free. A non-null result also asks for another run.
        std::shared_ptr<void> letGo;
        {
            std::lock_guard<std::mutex> lock(mRunMutex);
            if (!mRun) return;
            letGo = mRun();
        }
        if (!letGo) return;
    }
}

// Waits for a run under way, after which the callback is not called again. Calling this from
// inside the callback would deadlock on mRunMutex.
void RepairScheduler::Turn::detach() {
    std::lock_guard<std::mutex> lock(mRunMutex);
    mRun = nullptr;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
