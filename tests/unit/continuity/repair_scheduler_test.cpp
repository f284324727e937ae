// The continuity policy's own turns, without a stream: in the order they fall due, never two of
// one stream at once, and none after detach, even when what a turn lets go of detaches it or
// drops the scheduler's last user (a transport whose last callback destroys its stream).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "continuity/RepairScheduler.h"

namespace {

using com::vessik::speech::internal::RepairScheduler;
using std::chrono::milliseconds;
using Turn = RepairScheduler::Turn;

// What the turns did, waited on by the test (bounds against a hang, not measures).
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> runs;

    void add(int who) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(who);
        changed.notify_all();
    }
    bool waitForRuns(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return runs.size() >= n; });
    }
};

// Enrols a turn, runs it and waits for it: the scheduler's thread has then gone past every turn
// asked for before it, so one that ran meanwhile would show in the caller's record.
bool runAProbeTurn(RepairScheduler& s) {
    Record after;
    std::shared_ptr<Turn> probe = s.enrol([&] {
        after.add(0);
        return std::shared_ptr<void>();
    });
    probe->soon();
    const bool ran = after.waitForRuns(1);
    probe->detach();
    return ran;
}

TEST(RepairScheduler, TurnsRunInTheOrderTheyFallDueAndAnEarlierAskWins) {
    Record record;
    std::shared_ptr<RepairScheduler> s = RepairScheduler::acquire();
    EXPECT_EQ(RepairScheduler::acquire(), s);  // one for the process
    std::shared_ptr<Turn> late = s->enrol([&] {
        record.add(2);
        return std::shared_ptr<void>();
    });
    std::shared_ptr<Turn> early = s->enrol([&] {
        record.add(1);
        return std::shared_ptr<void>();
    });
    late->after(milliseconds(300));
    early->after(milliseconds(5000));
    early->after(milliseconds(20));  // the earlier ask is the one that counts
    ASSERT_TRUE(record.waitForRuns(2));
    EXPECT_EQ(record.runs, (std::vector<int>{1, 2}));
    late->detach();
    early->detach();
}

TEST(RepairScheduler, DetachWaitsForTheTurnUnderWayAndNoneRunsAfter) {
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::shared_ptr<RepairScheduler> s = RepairScheduler::acquire();
    std::shared_ptr<Turn> turn = s->enrol([&] {
        ++runs;
        std::lock_guard<std::mutex> wait(gate);
        finished = true;
        return std::shared_ptr<void>();
    });
    turn->soon();
    while (runs.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    std::thread detacher([&] { turn->detach(); });
    std::this_thread::sleep_for(milliseconds(50));  // lets a wrong detach return early
    closed.unlock();
    detacher.join();
    EXPECT_TRUE(finished.load());
    turn->soon();
    // A turn still asked for after detach would run on the scheduler's thread before the probe.
    ASSERT_TRUE(runAProbeTurn(*s));
    EXPECT_EQ(runs.load(), 1);
}

// What a turn hands back is let go of with no lock of the turn held: a detach from there returns
// (rather than waiting for the turn that is letting go), and the turn is not run again.
TEST(RepairScheduler, WhatATurnLetsGoOfMayDetachIt) {
    Record record;
    std::shared_ptr<RepairScheduler> s = RepairScheduler::acquire();
    std::shared_ptr<Turn> turn;
    std::atomic<bool> detached{false};
    turn = s->enrol([&] {
        record.add(1);
        // Detached once it has been let go of, by a thread of its own as a transport's worker
        // thread would: the turn waits for it.
        return std::shared_ptr<void>(new int(0), [&](void* p) {
            std::thread worker([&] {
                turn->detach();
                detached = true;
            });
            worker.join();
            delete static_cast<int*>(p);
        });
    });
    turn->soon();
    ASSERT_TRUE(record.waitForRuns(1));
    while (!detached.load()) std::this_thread::sleep_for(milliseconds(1));
    // The turn's second call, right after the letting go, found it detached.
    ASSERT_TRUE(runAProbeTurn(*s));
    EXPECT_EQ(record.runs.size(), 1u);
}

// The last user of the scheduler may go on a thread that a turn under way waits for (a stream
// destroyed in the callback of the transport its turn lets go of): no deadlock, and the next
// user gets a scheduler that works.
TEST(RepairScheduler, TheLastUserMayGoOnAThreadATurnWaitsFor) {
    std::shared_ptr<RepairScheduler> s = RepairScheduler::acquire();
    std::shared_ptr<Turn> turn;
    std::mutex m;
    std::condition_variable changed;
    bool gone = false;
    turn = s->enrol([&] {
        return std::shared_ptr<void>(new int(0), [&](void* p) {
            std::thread worker([&] {
                turn->detach();
                turn.reset();
                s.reset();
                std::lock_guard<std::mutex> lock(m);
                gone = true;
                changed.notify_all();
            });
            worker.join();
            delete static_cast<int*>(p);
        });
    });
    turn->soon();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return gone; }));
    }
    Record after;
    std::shared_ptr<RepairScheduler> again = RepairScheduler::acquire();
    std::shared_ptr<Turn> probe = again->enrol([&] {
        after.add(0);
        return std::shared_ptr<void>();
    });
    probe->soon();
    ASSERT_TRUE(after.waitForRuns(1));
    probe->detach();
}

}  // namespace
