#include "continuity/RepairScheduler.h"

#include <utility>


#include "common/ThisProcess.h"
#include "common/ThreadStart.h"
#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::shared_ptr<RepairScheduler> RepairScheduler::acquire() {
    static std::mutex made;
    static std::weak_ptr<RepairScheduler> current;
    std::lock_guard<std::mutex> lock(made);
    std::shared_ptr<RepairScheduler> s = current.lock();
    // After fork the parent's scheduler is a copy without its thread: its turns would never run.
    if (!s || s->mPid != thisProcess()) {
        try {
            s.reset(new RepairScheduler);
        } catch (const ThreadRefused& e) {
            // No scheduler: the next stream to ask tries again.
            RASR_ERROR("{}", e.what());
            throw;
        }
        current = s;
    }
    return s;
}

RepairScheduler::RepairScheduler()
    : mState(std::make_shared<State>()),
      mPid(thisProcess()),
      mThread(new std::thread(
          startThread("the continuity policy's repairs", [state = mState] { loop(*state); }))) {}

RepairScheduler::~RepairScheduler() {
    if (mPid != thisProcess()) {
        // Inherited from the parent, whose thread this is: nothing to stop here, and its state
        // may be mid-turn as copied.
        (void)mThread.release();
        return;
    }
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->stopping = true;
        busy = mState->inTurn;
    }
    mState->wake.notify_all();
    // No turn starts once stopping is set; one under way may be waiting for this very thread.
    if (busy) {
        mThread->detach();
    } else {
        mThread->join();
    }
}

std::shared_ptr<RepairScheduler::Turn> RepairScheduler::enrol(
    std::function<std::shared_ptr<void>()> run) {
    return std::shared_ptr<Turn>(new Turn(shared_from_this(), std::move(run)));
}

void RepairScheduler::queue(Clock::time_point due, std::weak_ptr<Turn> turn) {
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        const bool first = mState->queue.empty() || due < mState->queue.begin()->first;
        mState->queue.emplace(due, std::move(turn));
        if (!first) return;
    }
    mState->wake.notify_one();
}

void RepairScheduler::loop(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping) {
        if (state.queue.empty()) {
            state.wake.wait(lock);
            continue;
        }
        const Clock::time_point due = state.queue.begin()->first;
        if (Clock::now() < due) {
            state.wake.wait_until(lock, due);
            continue;
        }
        std::shared_ptr<Turn> turn = state.queue.begin()->second.lock();
        state.queue.erase(state.queue.begin());
        state.inTurn = true;
        lock.unlock();
        if (turn) turn->fire();
        turn.reset();
        lock.lock();
        state.inTurn = false;
    }
}

void RepairScheduler::Turn::at(Clock::time_point due) {
    {
        std::lock_guard<std::mutex> lock(mDueMutex);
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
        std::shared_ptr<void> letGo;
        {
            std::lock_guard<std::mutex> lock(mRunMutex);
            if (!mRun) return;
            letGo = mRun();
        }
        if (!letGo) return;
    }
}

void RepairScheduler::Turn::detach() {
    std::lock_guard<std::mutex> lock(mRunMutex);
    mRun = nullptr;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
