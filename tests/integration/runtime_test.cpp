// Many clients on one shared runtime against the in-process emulator (probe engine): each
// stream gets back exactly its own bytes, its events in order and never two at once, on the
// runtime's threads rather than one thread per connection; a blocked callback holds only its
// own thread; clients can be destroyed from callbacks; rebuilds resume the TLS session; and the
// runtime's threads and descriptors stay flat over many connections.
//
// RASR_RUNTIME_STREAMS sets how many clients share the runtime at once (default 24); the
// rebuild and cycle counts come from RASR_SOAK_REBUILDS and RASR_SOAK_CYCLES (default 30 each).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"
#include "support/ForkedChild.h"
#include "transport/TlsPeer.h"

namespace {

using namespace rasr_faults;
using com::vessik::speech::RAsrRuntime;
using com::vessik::speech::internal::tlsResumedHandshakes;

// One application stream: its client, the audio it sends, the events it got, and whether its
// callback ever ran twice at once and on which threads it ran.
struct Stream {
    std::string key;
    std::vector<std::string> pieces;
    Events events;
    std::atomic<int> inCallback{0};
    std::atomic<bool> overlapped{false};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::unique_ptr<RAsrClient> client;

    std::string allBytes() const {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }
    CallBackFunction callback() {
        CallBackFunction record = events.callback();
        return [this, record](RAsrEvent* e) {
            if (inCallback.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // Gives another event of this client the chance to run into this one.
            std::this_thread::yield();
            record(e);
            inCallback.fetch_sub(1);
        };
    }
};

class Runtime : public ClientFixture {
  protected:
    std::unique_ptr<Stream> stream(const std::string& key,
                                   const std::shared_ptr<RAsrRuntime>& runtime, unsigned seed) {
        auto s = std::make_unique<Stream>();
        s->key = key;
        s->pieces = {speech(3200, seed), speech(3200, seed + 1), speech(1000 + seed, seed + 2)};
        s->client = client(key, Auth::Token);
        s->client->setMessageHandler(s->callback());
        s->client->setRuntime(runtime);
        return s;
    }

    // Opens the recognition with the first piece once the connection is usable, sends the
    // rest and END, and waits for the end.
    bool streamAll(Stream& s) {
        if (!s.events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN)) return false;
        if (!watch.writeUntilSent(*s.client, s.key, s.pieces[0])) return false;
        for (size_t i = 1; i < s.pieces.size(); ++i) s.client->writeAudio(s.pieces[i]);
        s.client->send_end();
        return s.events.waitFor(RAsrEvent::TYPE_SENTENCEEND);
    }

    static std::vector<Event> wholeStream(const Stream& s) {
        return {kOpen, kStarted, finalEvent(s.allBytes()), kEnd, kClose};
    }

    void blockedCallbackHoldsOnlyItsOwnClient(unsigned threads);

    // A client whose callback, at its open event, holds its thread until let go.
    struct Holder {
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = false, released = false;
        // Last, so that it goes first: a test that stopped half-way lets the callback go, and
        // the client ends, before the lock it waits on.
        std::unique_ptr<Stream> stream;
        ~Holder() { letGo(); }
        void letGo() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            cv.notify_all();
        }
    };
    // Started, and holding, when it returns true.
    bool hold(Holder& h, const std::string& key, const std::shared_ptr<RAsrRuntime>& runtime) {
        h.stream = stream(key, runtime, 1);
        CallBackFunction record = h.stream->callback();
        h.stream->client->setMessageHandler([&h, record](RAsrEvent* e) {
            const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
            record(e);
            if (!open) return;
            std::unique_lock<std::mutex> lock(h.mutex);
            h.holding = true;
            h.cv.notify_all();
            h.cv.wait(lock, [&h] { return h.released; });
        });
        if (!h.stream->client->start()) return false;
        std::unique_lock<std::mutex> lock(h.mutex);
        return h.cv.wait_for(lock, std::chrono::seconds(30), [&h] { return h.holding; });
    }
};

TEST_F(Runtime, ManyClientsEachGetTheirOwnBytesInOrderOnThePoolsThreads) {
    const int threadsBefore = rasr_test::baselineThreadCount();
    auto runtime = std::make_shared<RAsrRuntime>(2);
    ASSERT_EQ(runtime->threads(), 2u);
    const int n = envCount("RASR_RUNTIME_STREAMS", 24);
    std::vector<std::unique_ptr<Stream>> all;
    for (int i = 0; i < n; ++i) {
        all.push_back(stream("many-" + std::to_string(i), runtime, 10 * unsigned(i) + 1));
        ASSERT_TRUE(all.back()->client->start());
    }
    // A thread per connection would show here as n more threads; the pool adds one per loop, a
    // name resolver per loop and its watchman: five, the bound below, with no room for more.
    for (auto& s : all) ASSERT_TRUE(s->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN)) << s->key;
    EXPECT_LE(rasr_test::threadCount(), threadsBefore + 2 + 3);

    // Streamed from two application threads at once, interleaving the clients' traffic.
    std::vector<std::thread> drivers;
    std::atomic<int> streamed{0};
    for (int d = 0; d < 2; ++d) {
        drivers.emplace_back([&, d] {
            for (int i = d; i < n; i += 2) streamed += streamAll(*all[size_t(i)]) ? 1 : 0;
        });
    }
    for (auto& t : drivers) t.join();
    EXPECT_EQ(streamed.load(), n);
    for (auto& s : all) s->client->close();

    std::set<std::thread::id> callbackThreads;
    for (auto& s : all) {
        EXPECT_EQ(s->events.all(), wholeStream(*s)) << s->key;
        EXPECT_FALSE(s->overlapped) << s->key;
        callbackThreads.insert(s->threads.begin(), s->threads.end());
    }
    EXPECT_LE(callbackThreads.size(), 2u);
    EXPECT_EQ(callbackThreads.count(std::this_thread::get_id()), 0u);
}

// A callback that blocks holds its own thread, and its own client, only: the other clients carry
// on, on the pool's other threads or, when every thread of the loop they are pinned to is held,
// on a spare thread that the loop gets for as long as it is held.
void Runtime::blockedCallbackHoldsOnlyItsOwnClient(unsigned threads) {
    const int threadsBefore = rasr_test::baselineThreadCount();
    auto runtime = std::make_shared<RAsrRuntime>(threads);
    Holder holder;
    ASSERT_TRUE(hold(holder, "blocker", runtime));
    std::unique_ptr<Stream>& blocker = holder.stream;

    std::vector<std::unique_ptr<Stream>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(stream("other-" + std::to_string(i), runtime, 100 + 10 * unsigned(i)));
        ASSERT_TRUE(others.back()->client->start());
        EXPECT_TRUE(streamAll(*others.back())) << others.back()->key;
        others.back()->client->close();
        EXPECT_EQ(others.back()->events.all(), wholeStream(*others.back()));
    }
    holder.letGo();
    EXPECT_TRUE(streamAll(*blocker));
    blocker->client->close();
    EXPECT_EQ(blocker->events.all(), wholeStream(*blocker));
    // The spare thread, if the loop got one, ended with the hold or with the runtime.
    blocker.reset();
    others.clear();
    runtime.reset();
    EXPECT_TRUE(waitFor([&] { return rasr_test::threadCount() <= threadsBefore; }))
        << rasr_test::threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(Runtime, BlockedCallbackHoldsOnlyItsOwnThread) {
    blockedCallbackHoldsOnlyItsOwnClient(2);
}

TEST_F(Runtime, BlockedCallbackOnItsOnlyThreadLeavesTheOthersRunning) {
    blockedCallbackHoldsOnlyItsOwnClient(1);
}

// Many connections on the one loop whose thread a callback holds: every one of them opens, on the
// spare thread, none held behind the blocked callback by a strand it happens to share with it.
TEST_F(Runtime, ManyConnectionsOpenOnALoopWhoseThreadACallbackHolds) {
    auto runtime = std::make_shared<RAsrRuntime>(1);
    Holder holder;
    ASSERT_TRUE(hold(holder, "holder", runtime));
    std::vector<std::unique_ptr<Stream>> others;
    for (int i = 0; i < 100; ++i) {
        others.push_back(stream("beside-" + std::to_string(i), runtime, 200 + unsigned(i)));
        ASSERT_TRUE(others.back()->client->start());
    }
    size_t opened = 0;
    for (auto& s : others) opened += s->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN) ? 1 : 0;
    holder.letGo();
    EXPECT_EQ(opened, others.size());
    others.clear();
    holder.stream.reset();
}

// The end of a connection asked for right after a burst of writes, with the pieces still waiting
// for the loop (a runtime's flush tick, or the connection's own loop): every piece reaches the
// service, in full and before the END, the cancel or the close that followed them.
TEST_F(Runtime, EndRightAfterABurstOfWritesSendsTheBurstFirst) {
    enum class End { SendEndAndClose, Cancel, Destroy };
    const struct {
        const char* name;
        unsigned threads;  // 0: a loop of its own
        End end;
    } cases[] = {
        {"runtime, END and close", 1, End::SendEndAndClose},
        {"runtime, cancel", 1, End::Cancel},
        {"runtime, destroyed", 2, End::Destroy},
        {"own loop, cancel", 0, End::Cancel},
        {"own loop, destroyed", 0, End::Destroy},
    };
    const size_t kBurst = 200, kPiece = 640;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart([](rasr_emulator::Config&) {});
        auto runtime = c.threads > 0 ? std::make_shared<RAsrRuntime>(c.threads) : nullptr;
        auto s = stream("burst", runtime, 5);
        ASSERT_TRUE(s->client->start());
        ASSERT_TRUE(s->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        ASSERT_TRUE(watch.writeUntilSent(*s->client, s->key, s->pieces[0]));
        const std::string piece = speech(kPiece, 9);
        for (size_t i = 0; i < kBurst; ++i) s->client->writeAudio(piece);
        if (c.end == End::SendEndAndClose) {
            s->client->send_end();
            s->client->close();
        } else if (c.end == End::Cancel) {
            s->client->cancel();
        }
        s->client.reset();
        ASSERT_TRUE(waitFor([&] {
            const auto records = emulator().connections();
            return records.size() == 1 && records[0].closed;
        }));
        const auto record = emulator().connections()[0];
        const auto& sizes = record.binarySizes;
        const size_t burst = size_t(std::count(sizes.begin(), sizes.end(), kPiece));
        EXPECT_EQ(burst, kBurst);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back(), kPiece);
        if (c.end != End::Destroy) {
            ASSERT_FALSE(record.texts.empty());
            const std::string last = record.texts.back();
            EXPECT_NE(last.find("END"), std::string::npos) << last;
            EXPECT_EQ(last.find("\"cancel\": true") != std::string::npos, c.end == End::Cancel)
                << last;
        }
        if (c.end == End::Destroy) {
            EXPECT_EQ(record.closeCode, 1001);
        }
    }
}

// A client destroyed from within a callback, its own or another client's: nothing of it is
// delivered afterwards, the destruction does not wait on the pool, and the others go on.
TEST_F(Runtime, ClientsDestroyedFromCallbacks) {
    auto runtime = std::make_shared<RAsrRuntime>(1);  // one thread: any wait there would hang
    auto victim = stream("victim", runtime, 1);
    auto selfish = stream("selfish", runtime, 2);
    auto killer = stream("killer", runtime, 3);
    ASSERT_TRUE(victim->client->start());
    ASSERT_TRUE(victim->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));

    std::mutex mutex;
    std::unique_ptr<RAsrClient> victimClient = std::move(victim->client);
    std::unique_ptr<RAsrClient> selfishClient = std::move(selfish->client);
    CallBackFunction killerRecord = killer->callback();
    killer->client->setMessageHandler([&, killerRecord](RAsrEvent* e) {
        const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
        killerRecord(e);
        if (!open) return;
        std::lock_guard<std::mutex> lock(mutex);
        victimClient.reset();
    });
    CallBackFunction selfishRecord = selfish->callback();
    selfishClient->setMessageHandler([&, selfishRecord](RAsrEvent* e) {
        const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
        selfishRecord(e);
        if (!open) return;
        std::lock_guard<std::mutex> lock(mutex);
        selfishClient.reset();
    });
    {
        // Its callback waits for start to have returned: an application does not destroy a
        // client while another of its threads is still inside a call on it.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(selfishClient->start());
    }
    ASSERT_TRUE(killer->client->start());
    ASSERT_TRUE(streamAll(*killer));
    killer->client->close();
    EXPECT_EQ(killer->events.all(), wholeStream(*killer));

    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !victimClient && !selfishClient;
    }));
    EXPECT_EQ(victim->events.all(), std::vector<Event>{kOpen});
    EXPECT_EQ(selfish->events.all(), std::vector<Event>{kOpen});
    // Both were closed with 1001, not left open or cut off.
    EXPECT_TRUE(waitFor([&] {
        const auto records = emulator().connections();
        for (const auto& r : records) {
            if (!r.closed) return false;
        }
        return records.size() == 3;
    }));
    for (const auto& r : emulator().connections()) EXPECT_EQ(r.closeCode, 1001);
}

// On a runtime of one thread, A's callback ends B's recognition and closes B: the close cannot
// wait for B's end, which only that same thread could deliver, so it closes B as it stands and
// returns at once (it used to spend its whole 20 s bound, and stall every client meanwhile);
// with the continuity policy too. The runtime then goes on serving other clients.
TEST_F(Runtime, CloseOfAnotherClientFromACallbackDoesNotWaitOnThePool) {
    for (bool continuity : {false, true}) {
        SCOPED_TRACE(continuity ? "continuity" : "plain");
        auto runtime = std::make_shared<RAsrRuntime>(1);
        auto b = stream("closed-b", runtime, 1);
        auto a = stream("closer-a", runtime, 2);
        auto c = stream("bystander-c", runtime, 3);
        if (continuity) {
            ASSERT_TRUE(b->client->setContinuity(com::vessik::speech::ContinuityOptions()));
        }
        ASSERT_TRUE(b->client->start());
        ASSERT_TRUE(b->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        ASSERT_TRUE(watch.writeUntilSent(*b->client, b->key, b->pieces[0]));
        ASSERT_TRUE(b->events.waitFor(RAsrEvent::TYPE_SENTENCESTART));

        std::atomic<bool> closed{false};
        std::atomic<long long> closeMs{-1};
        CallBackFunction record = a->callback();
        a->client->setMessageHandler([&, record](RAsrEvent* e) {
            const bool open = e->getType() == RAsrEvent::TYPE_CONNECTION_OPEN;
            record(e);
            if (!open || closed.exchange(true)) return;
            const auto begin = std::chrono::steady_clock::now();
            b->client->send_end();
            b->client->close();
            closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
        });
        ASSERT_TRUE(a->client->start());
        ASSERT_TRUE(waitFor([&] { return closeMs.load() >= 0; }));
        EXPECT_LT(closeMs.load(), 5000);
        ASSERT_TRUE(c->client->start());
        ASSERT_TRUE(streamAll(*c));
        c->client->close();
        EXPECT_EQ(c->events.all(), wholeStream(*c));
        a->client->close();
        b->client.reset();
    }
}

// A connection whose handshake the server never answers cannot be cut off by stopping a loop
// that others share: the client is destroyed at once all the same, nothing more is delivered to
// it, and the runtime goes on serving the next client.
TEST_F(Runtime, DestroyedWhileItsHandshakeHangsWithoutHoldingTheRuntime) {
    auto runtime = std::make_shared<RAsrRuntime>(1);
    restart([](rasr_emulator::Config& c) { c.faults.silentHandshake = true; });
    auto hanging = stream("hanging", runtime, 1);
    ASSERT_TRUE(hanging->client->start());
    hanging->client.reset();
    restart([](rasr_emulator::Config&) {});
    auto next = stream("next", runtime, 2);
    ASSERT_TRUE(next->client->start());
    ASSERT_TRUE(streamAll(*next));
    next->client->close();
    EXPECT_EQ(next->events.all(), wholeStream(*next));
    EXPECT_EQ(hanging->events.all(), std::vector<Event>{});
}

// The runtime may go before its clients: they keep its loop, and its threads end with the last
// connection on it.
TEST_F(Runtime, DroppedRuntimeKeepsRunningItsClientsThenItsThreadsEnd) {
    const int threadsBefore = rasr_test::baselineThreadCount();
    auto runtime = std::make_shared<RAsrRuntime>(3);
    auto s = stream("orphan", runtime, 7);
    runtime.reset();
    ASSERT_TRUE(s->client->start());
    ASSERT_TRUE(streamAll(*s));
    s->client->close();
    EXPECT_EQ(s->events.all(), wholeStream(*s));
    s->client.reset();
    EXPECT_TRUE(waitFor([&] { return rasr_test::threadCount() <= threadsBefore; }))
        << rasr_test::threadCount() << " threads, " << threadsBefore << " before";
}

// One CA bundle, one shared TLS context: the name check is still each connection's own, so a
// server that presents a certificate for another host fails after a good connection was made.
TEST_F(Runtime, SharedTlsContextKeepsEachConnectionsNameCheck) {
    auto runtime = std::make_shared<RAsrRuntime>(2);
    auto good = stream("good", runtime, 1);
    ASSERT_TRUE(good->client->start());
    ASSERT_TRUE(good->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    for (bool pooled : {true, false}) {
        restart([](rasr_emulator::Config& c) { c.faults.wrongHostCertificate = true; });
        auto bad = stream(pooled ? "bad-pooled" : "bad-own", pooled ? runtime : nullptr, 2);
        ASSERT_TRUE(bad->client->start());
        EXPECT_TRUE(bad->events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL));
        EXPECT_EQ(bad->events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 0u) << bad->key;
        EXPECT_TRUE(emulator().connections().empty()) << bad->key;
    }
}

// The context and the sessions are kept per bundle as it is on disk: a bundle replaced by one
// that no longer trusts the server is read again, and neither the old context nor a session
// verified under the old bundle lets the next connection through.
TEST_F(Runtime, ReplacedBundleIsReadAgain) {
    const std::string bundle = std::string(::testing::TempDir()) + "/replaced-ca.pem";
    std::filesystem::copy_file(caFile(), bundle, std::filesystem::copy_options::overwrite_existing);
    auto trusted = stream("trusted", nullptr, 1);
    trusted->client->setCaFile(bundle);
    ASSERT_TRUE(trusted->client->start());
    ASSERT_TRUE(trusted->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
    trusted->client.reset();

    // Another authority of the same size would do too; this one is not a bundle at all.
    std::ofstream(bundle, std::ios::trunc) << "not a certificate\n";
    auto distrusted = stream("distrusted", nullptr, 2);
    distrusted->client->setCaFile(bundle);
    EXPECT_FALSE(distrusted->client->start());
    EXPECT_EQ(distrusted->events.count(RAsrEvent::TYPE_CONNECTION_OPEN), 0u);
    std::filesystem::remove(bundle);
}

// A process that exits (exit() in a death test's child, a fresh process) right after letting
// its runtime go, or from one of its callbacks: the exit neither hangs, nor aborts on a thread
// still joinable, nor runs its cleanup into a crash; it waits for the runtime's threads only
// while they can end, and never beyond its bound.
namespace exit_clock {
std::atomic<long long> beganMs{0};
std::atomic<long long> boundMs{0};
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Before the process's first runtime, so that it runs after the library's exit-time wait: an
// exit that took longer than `bound` ends with status 3 instead of 0.
void arm(std::chrono::milliseconds bound) {
    boundMs = bound.count();
    std::atexit([] {
        const long long took = nowMs() - beganMs.load();
        std::fprintf(stderr, "exit took %lld ms\n", took);
        if (took > boundMs.load()) _exit(3);
    });
}
[[noreturn]] void now() {
    beganMs = nowMs();
    std::exit(0);
}
}  // namespace exit_clock

TEST_F(Runtime, ExitAfterTheRuntimeWasLetGoIsBoundedAndClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using std::chrono::milliseconds;
    // Opened, with audio out, on a runtime already let go by the application.
    auto streaming = [this](std::shared_ptr<RAsrRuntime>& runtime, Stream& s) {
        s.client->setRuntime(runtime);
        runtime.reset();
        if (!s.client->start() || !s.events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN) ||
            !watch.writeUntilSent(*s.client, s.key, s.pieces[0])) {
            _exit(2);
        }
    };
    auto idle = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
    // The client, the last holder of its runtime, is destroyed by its callback at the end of the
    // recognition (then exits from there, if `exits`); returns once it is gone.
    auto endedInItsOwnCallback = [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s,
                                     bool exits) {
        std::mutex mutex;
        std::atomic<bool> gone{false};
        RAsrClient* c = s->client.get();
        CallBackFunction record = s->events.callback();
        c->setMessageHandler([&, c, exits, record](RAsrEvent* e) {
            const bool end = e->getType() == RAsrEvent::TYPE_SENTENCEEND;
            record(e);  // which frees it
            if (!end) return;
            std::lock_guard<std::mutex> lock(mutex);  // send_end has returned
            delete c;
            gone = true;
            if (exits) exit_clock::now();
        });
        streaming(rt, *s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            (void)s->client.release();
            c->send_end();
        }
        while (!gone) std::this_thread::sleep_for(milliseconds(5));
    };
    const struct {
        const char* name;
        milliseconds bound;
        bool threadsRunOn;
        std::function<void(std::shared_ptr<RAsrRuntime>&, std::unique_ptr<Stream>&)> run;
    } cases[] = {
        // The client holds the runtime, whose threads end only with it: the exit does not wait
        // for them, and their lines through the exit find the logger whole.
        {"client still streaming", milliseconds(1500), true,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             streaming(rt, *s);
             exit_clock::now();
         }},
        {"client let go, its connection closing", milliseconds(4000), false,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             streaming(rt, *s);
             s->client->send_end();
             s->client.reset();
             exit_clock::now();
         }},
        {"a callback exits", milliseconds(1500), true,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             CallBackFunction record = s->events.callback();
             s->client->setMessageHandler([record](RAsrEvent* e) {
                 const bool started = e->getType() == RAsrEvent::TYPE_SENTENCESTART;
                 record(e);  // which frees it
                 if (started) exit_clock::now();
             });
             streaming(rt, *s);
             idle();
         }},
        // The pool goes on its own thread: its threads are parked, and joined at the exit.
        {"client let go from its own callback", milliseconds(4000), false,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             endedInItsOwnCallback(rt, s, false);
             exit_clock::now();
         }},
        {"a callback lets its client go, then exits", milliseconds(1500), true,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             endedInItsOwnCallback(rt, s, true);
             idle();
         }},
        {"quick_exit while streaming", milliseconds(1500), false,
         [&](std::shared_ptr<RAsrRuntime>& rt, std::unique_ptr<Stream>& s) {
             streaming(rt, *s);
             std::quick_exit(0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef RASR_FORK_UNDER_TSAN
        // Exits with a stream's threads (and the in-process service's) still running, as meant:
        // ThreadSanitizer reports the TLS library's exit-time cleanup under them.
        if (c.threadsRunOn) continue;
#endif
#ifdef RASR_FORK_UNDER_TSAN
        // These exit with the threads of a stream (and the in-process service's) still running
        // on, as meant: ThreadSanitizer reports the TLS library's exit-time cleanup under them.
        if (c.bound < milliseconds(2000)) continue;
#endif
        EXPECT_EXIT(
            {
                exit_clock::arm(c.bound);
                auto runtime = std::make_shared<RAsrRuntime>(2);
                auto s = stream(std::string("exit-") + c.name, nullptr, 1);
                c.run(runtime, s);
                _exit(4);
            },
            testing::ExitedWithCode(0), "");
    }
}

struct RebuildCase {
    const char* name;
    unsigned threads;  // 0: no runtime, a thread per connection
};

class Rebuilds : public Runtime, public ::testing::WithParamInterface<RebuildCase> {};

// Every connection is dropped by the server at its first audio; the client rebuilds on the next
// write. Each rebuild resumes the previous connection's TLS session, and the process holds no
// more threads or descriptors after many rebuilds than after a few.
TEST_P(Rebuilds, ResumeTheTlsSessionAndLeaveResourcesFlat) {
    const int rebuilds = envCount("RASR_SOAK_REBUILDS", 30);
    const int warmup = 3;
    rasr_emulator::Faults f;
    f.closeAfterAudioMessages = 1;
    emulator().setFaults(f);
    std::shared_ptr<RAsrRuntime> runtime;
    if (GetParam().threads > 0) runtime = std::make_shared<RAsrRuntime>(GetParam().threads);
    auto s = stream("rebuilds", runtime, 1);
    ASSERT_TRUE(s->client->start());
    ASSERT_TRUE(s->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));

    int fdsBefore = 0, threadsBefore = 0;
    int64_t resumedBefore = 0;
    const size_t total = size_t(warmup + rebuilds) + 1;
    for (size_t opens = 1; opens < total;) {
        s->client->writeAudio(s->pieces[0]);
        if (s->events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "", opens + 1,
                              std::chrono::milliseconds(2))) {
            if (++opens == size_t(warmup) + 1) {
                fdsBefore = fdCount();
                threadsBefore = threadCount();
                resumedBefore = tlsResumedHandshakes();
            }
        }
        ASSERT_LT(opens, total + 1);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(s->events.count(RAsrEvent::TYPE_CONNECTION_FAIL) == 0);
    }
    // Counted when each connection opened: the last `rebuilds` of them resumed.
    EXPECT_EQ(tlsResumedHandshakes() - resumedBefore, rebuilds);
    // A connection that just ended may still be letting go of its socket on the loop.
    EXPECT_TRUE(waitFor([&] { return fdCount() <= fdsBefore + 4; }))
        << fdCount() << " descriptors, " << fdsBefore << " before";
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore + 1; }))
        << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(s->overlapped, false);
    s->client.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, Rebuilds,
                         ::testing::Values(RebuildCase{"own_thread", 0}, RebuildCase{"runtime", 2}),
                         [](const ::testing::TestParamInfo<RebuildCase>& p) {
                             return std::string(p.param.name);
                         });

// Whole streams one after the other, each a new client on the same runtime: the runtime's
// threads and the process's descriptors stay where they were after the first few.
TEST_F(Runtime, CyclesOfWholeStreamsLeaveResourcesFlat) {
    const int cycles = envCount("RASR_SOAK_CYCLES", 30);
    const int warmup = 3;
    auto runtime = std::make_shared<RAsrRuntime>(2);
    int fdsBefore = 0, threadsBefore = 0;
    for (int i = 0; i < warmup + cycles; ++i) {
        if (i == warmup) {
            fdsBefore = fdCount();
            threadsBefore = threadCount();
        }
        auto s = stream("cycle", runtime, unsigned(i) + 1);
        ASSERT_TRUE(s->client->start()) << i;
        ASSERT_TRUE(streamAll(*s)) << i;
        s->client->close();
        s->client.reset();
        ASSERT_EQ(s->events.all(), wholeStream(*s)) << i;
    }
    // A connection that just ended may still be letting go of its socket on the loop.
    EXPECT_TRUE(waitFor([&] { return fdCount() <= fdsBefore + 4; }))
        << fdCount() << " descriptors, " << fdsBefore << " before";
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore + 1; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
