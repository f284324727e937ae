#pragma once

// Internal: the turns the continuity policy takes on its own, on streams whose application is
// not calling at that moment (a connection broke while nothing is written, the new one opened
// and the held audio can go). One thread for every such stream in the process, alive while any
// stream with the policy is: an idle stream costs an entry, not a thread, and a turn is only
// asked for when something happened (a status change, a back-off falling due).
//
// Ours on purpose rather than asio's timers: a turn must outlive nothing it is queued for, and a
// queue of weak references with one condition variable says that more plainly than a timer
// object per stream bound to a context of its own. Not installed; exported only for the tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class VESSIK_SPEECH_API RepairScheduler : public std::enable_shared_from_this<RepairScheduler> {
  public:
    using Clock = std::chrono::steady_clock;
    class Turn;

    /// The process's scheduler, made on first use and gone with its last user; a child made by
    /// fork gets one of its own (the parent's thread does not exist in it). The last user
    /// may go on any thread, also on one that a turn under way waits for (a stream destroyed by
    /// the callback of the transport its turn is letting go of): its thread then finishes that
    /// turn on its own, detached, instead of being joined. Throws ThreadRefused (logged) when
    /// the system refuses the thread.
    static std::shared_ptr<RepairScheduler> acquire();
    ~RepairScheduler();

    /// One stream's turns. `run` is called on the scheduler's thread, one call at a time, until
    /// the turn is detached. What it returns is let go of after the call, with no lock of the
    /// turn held (a broken transport, whose destruction may wait for a callback that detaches
    /// this very turn), and `run` is then called again straight away.
    std::shared_ptr<Turn> enrol(std::function<std::shared_ptr<void>()> run);

  private:
    // What the thread uses: its own share, so that a detached thread outlives the scheduler.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::multimap<Clock::time_point, std::weak_ptr<Turn>> queue;
        bool stopping = false;
        bool inTurn = false;
    };

    RepairScheduler();
    void queue(Clock::time_point due, std::weak_ptr<Turn> turn);
    static void loop(State& state);

    const std::shared_ptr<State> mState;
    // The process the thread runs in: a copy inherited by a forked child has none to join.
    const pid_t mPid;
    // Last: started once everything it reads exists. A pointer, so that a child can let go of
    // the parent's thread without joining or detaching what is not there.
    std::unique_ptr<std::thread> mThread;
};

class VESSIK_SPEECH_API RepairScheduler::Turn : public std::enable_shared_from_this<Turn> {
  public:
    /// A turn at `due` or soon after (the earliest asked for wins); any thread.
    void at(Clock::time_point due);
    void soon() { at(Clock::now()); }
    void after(std::chrono::milliseconds wait) { at(Clock::now() + wait); }
    /// No turn after this returns; a turn under way is waited for, unless it is letting go of
    /// what it returned.
    void detach();

  private:
    friend class RepairScheduler;
    Turn(std::weak_ptr<RepairScheduler> scheduler, std::function<std::shared_ptr<void>()> run)
        : mScheduler(std::move(scheduler)), mRun(std::move(run)) {}
    void fire();

    const std::weak_ptr<RepairScheduler> mScheduler;
    std::mutex mRunMutex;
    std::function<std::shared_ptr<void>()> mRun;
    std::mutex mDueMutex;
    bool mPending = false;
    Clock::time_point mDue;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
