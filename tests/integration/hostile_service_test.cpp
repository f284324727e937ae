// A hostile service against a shared runtime of ONE loop thread, so that its victim and a
// well-behaved client share that loop: a service that floods one connection with replies, and
// one that closes (a reset, or a clean close) while the client is draining a full send queue, or
// instead of answering END. The victim stays bounded, orderly and closable; the other client on
// the loop streams on to its final result.
//
// RASR_FLOOD_REPLIES sets how many replies of a flood at full speed are taken in after the
// warm-up (default 100000; a tenth of it in sanitizer builds).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"
#include "protocol/StreamObserver.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RASR_HOSTILE_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RASR_HOSTILE_INSTRUMENTED 1
#endif
#endif

namespace {

using namespace rasr_faults;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::ContinuityStats;
using com::vessik::speech::RAsrRuntime;
using com::vessik::speech::internal::StreamHappening;
using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef RASR_HOSTILE_INSTRUMENTED
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count();
}

bool endsConnection(const Event& e) {
    return e.type == RAsrEvent::TYPE_CONNECTION_CLOSE || e.type == RAsrEvent::TYPE_CONNECTION_FAIL;
}

// The events of the first connection in `events`: up to the second open event.
std::vector<Event> firstConnection(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.type == RAsrEvent::TYPE_CONNECTION_OPEN && !out.empty()) break;
        out.push_back(e);
    }
    return out;
}

// What the library reports of each stream, counted and not kept: a flood brings hundreds of
// thousands of replies, and what the test holds must not grow with them.
class Counts {
  public:
    Counts() {
        com::vessik::speech::internal::setStreamObserver(
            [this](const StreamHappening& h) { note(h); });
    }
    ~Counts() { com::vessik::speech::internal::setStreamObserver({}); }
    Counts(const Counts&) = delete;
    Counts& operator=(const Counts&) = delete;

    size_t sent(const std::string& key) { return get(key).sent; }
    size_t handled(const std::string& key) { return get(key).handled; }

    // Writes `piece` until one write was sent: the ones before met a connection still opening.
    bool writeUntilSent(RAsrClient& c, const std::string& key, const std::string& piece) {
        const size_t before = sent(key);
        const auto begin = std::chrono::steady_clock::now();
        while (msSince(begin) < 20000) {
            c.writeAudio(piece);
            if (sent(key) > before) return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }

  private:
    struct PerKey {
        size_t sent = 0, handled = 0;
    };
    PerKey get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKeys[key];
    }
    void note(const StreamHappening& h) {
        std::lock_guard<std::mutex> lock(mMutex);
        PerKey& k = mKeys[std::string(h.key)];
        if (h.kind == StreamHappening::AudioSent) ++k.sent;
        if (h.kind == StreamHappening::ReplyHandled) ++k.handled;
    }
    std::mutex mMutex;
    std::map<std::string, PerKey> mKeys;
};

// One client's events: the flood's interim results ("INTER flood N") counted and checked for
// order as they come, every other event kept; and whether two ever ran at once.
class Tally {
  public:
    CallBackFunction callback() {
        return [this](RAsrEvent* e) {
            if (mInCallback.fetch_add(1) != 0) mOverlapped = true;
            note(*e);
            delete e;
            mInCallback.fetch_sub(1);
            mCv.notify_all();
        };
    }
    bool waitFlood(uint64_t n, milliseconds bound) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return mFlood >= n; });
    }
    bool waitFor(const std::function<bool(const Event&)>& pred, size_t n = 1,
                 milliseconds bound = seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return countLocked(pred) >= n; });
    }
    bool waitFor(int type, size_t n = 1) {
        return waitFor([type](const Event& e) { return e.type == type; }, n);
    }
    size_t count(const std::function<bool(const Event&)>& pred) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(pred);
    }
    uint64_t flood() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFlood;
    }
    std::vector<Event> others() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOthers;
    }
    // The first flood reply out of order, or "" when none was.
    std::string disorder() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDisorder;
    }
    bool overlapped() const { return mOverlapped; }

  private:
    void note(RAsrEvent& e) {
        static const std::string kFlood = "INTER flood ";
        std::lock_guard<std::mutex> lock(mMutex);
        const std::string text = e.getMessage();
        if (text.rfind(kFlood, 0) != 0) {
            mOthers.push_back({e.getCode(), text, e.getType()});
            return;
        }
        const uint64_t n = std::stoull(text.substr(kFlood.size()));
        if (n != mFlood + 1 && mDisorder.empty()) {
            mDisorder = text + " after " + std::to_string(mFlood);
        }
        mFlood = n;
    }
    size_t countLocked(const std::function<bool(const Event&)>& pred) const {
        size_t n = 0;
        for (const Event& e : mOthers) n += pred(e) ? 1 : 0;
        return n;
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    uint64_t mFlood = 0;
    std::string mDisorder;
    std::vector<Event> mOthers;
    std::atomic<int> mInCallback{0};
    std::atomic<bool> mOverlapped{false};
};

class HostileService : public EmulatorFixture {
  protected:
    struct Stream {
        std::string key;
        std::unique_ptr<RAsrClient> client;
        Tally tally;
        std::string bytes;  // everything it sent in its open recognition
    };

    std::unique_ptr<Stream> stream(const std::string& key,
                                   const std::shared_ptr<RAsrRuntime>& runtime,
                                   bool continuity = false) {
        auto s = std::make_unique<Stream>();
        s->key = key;
        s->client = std::make_unique<RAsrClient>(key);
        EXPECT_TRUE(
            s->client->init("", "", false, token(), project(), wssHost(), STREAM_MODE::_SHORT));
        s->client->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                             "60", "DEFAULT");
        s->client->setCaFile(caFile());
        s->client->setMessageHandler(s->tally.callback());
        s->client->setRuntime(runtime);
        if (continuity) {
            ContinuityOptions o;
            o.bufferMs = 60000;
            EXPECT_TRUE(s->client->setContinuity(o));
        }
        return s;
    }

    // Starts `s` on the faults given, which the emulator then drops again: its other
    // connections are well-behaved.
    void startHostile(Stream& s, const rasr_emulator::Faults& f) {
        emulator().setFaults(f);
        ASSERT_TRUE(s.client->start());
        ASSERT_TRUE(s.tally.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        emulator().setFaults({});
    }

    // Opens the recognition of `s` with its first piece, once the connection is usable.
    void open(Stream& s, const std::string& piece) {
        ASSERT_TRUE(s.tally.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        ASSERT_TRUE(counts.writeUntilSent(*s.client, s.key, piece)) << s.key;
        s.bytes = piece;
        ASSERT_TRUE(s.tally.waitFor(RAsrEvent::TYPE_SENTENCESTART));
    }

    void write(Stream& s, const std::string& piece) {
        s.client->writeAudio(piece);
        s.bytes += piece;
    }

    // The rest of a well-behaved stream: more audio, END, its final result and close.
    void finish(Stream& s) {
        for (unsigned i = 0; i < 3; ++i) write(s, speech(3200, 40 + i));
        s.client->send_end();
        EXPECT_TRUE(s.tally.waitFor(RAsrEvent::TYPE_SENTENCEEND)) << s.key;
        s.client->close();
        EXPECT_EQ(s.tally.others(),
                  (std::vector<Event>{kOpen, kStarted, finalEvent(s.bytes), kEnd, kClose}))
            << s.key;
        EXPECT_FALSE(s.tally.overlapped()) << s.key;
    }

    Counts counts;
};

// A service floods one connection with replies, at thousands a second or as fast as the client
// takes them, results the client delivers or messages of a type it does not know. The flooded
// client takes them one at a time and in order, its memory stays flat however many come, and it
// closes (waiting for its END behind the flood) or cancels within the library's own bounds; the
// other client on the same loop thread streams a whole recognition meanwhile.
TEST_F(HostileService, FloodedClientStaysBoundedAndOrderlyAndTheOtherKeepsStreaming) {
    enum class End { Close, Cancel };
    const struct {
        const char* name;
        const char* shape;
        int perSecond;
        End end;
    } cases[] = {
        {"results at full speed, cancel", "result", 0, End::Cancel},
        {"results at full speed, close", "result", 0, End::Close},
        {"unknown replies at full speed, close", "unknown-resp-type", 0, End::Close},
        {"results 5000 a second, close", "result", 5000, End::Close},
        {"unknown replies 5000 a second, cancel", "unknown-resp-type", 5000, End::Cancel},
    };
    const uint64_t fullSpeed =
        uint64_t(envCount("RASR_FLOOD_REPLIES", 100000)) / (kInstrumented ? 10 : 1);
    const uint64_t warmup = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart([](rasr_emulator::Config&) {});
        auto runtime = std::make_shared<RAsrRuntime>(1);
        auto other = stream("bystander", runtime);
        ASSERT_TRUE(other->client->start());
        auto victim = stream("flooded", runtime);
        rasr_emulator::Faults f;
        f.floodReplies = c.shape;
        f.floodPerSecond = c.perSecond;
        startHostile(*victim, f);
        if (HasFatalFailure()) return;
        const bool results = std::string(c.shape) == "result";
        // A flood of unknown replies delivers nothing: the replies handled count it instead.
        auto flooded = [&] {
            return results ? victim->tally.flood() : counts.handled(victim->key);
        };
        open(*victim, speech(3200, 1));
        ASSERT_TRUE(waitFor([&] { return flooded() >= warmup; }, seconds(60)));
        const long rssBefore = rssKb();
        const uint64_t floodBefore = flooded();

        // The other stream, whole, while the victim's flood goes on (it ends with the victim's
        // END, which comes after).
        const auto otherBegin = std::chrono::steady_clock::now();
        open(*other, speech(3200, 2));
        finish(*other);
        const long long otherMs = msSince(otherBegin);
        const uint64_t more = c.perSecond > 0 ? uint64_t(c.perSecond) : fullSpeed;
        ASSERT_TRUE(waitFor([&] { return flooded() >= floodBefore + more; }, seconds(120)))
            << flooded() << " replies";
        const long grownKb = rssKb() - rssBefore;
        if (!kInstrumented) {
            // Sanitizer builds hold freed memory back on purpose.
            EXPECT_LT(grownKb, 16 * 1024) << "resident memory grew by " << grownKb << " KiB over "
                                          << flooded() - floodBefore << " replies";
        }

        const auto begin = std::chrono::steady_clock::now();
        long long endMs = 0;
        if (c.end == End::Close) {
            write(*victim, speech(3200, 3));
            victim->client->send_end();
            victim->client->close();
            // Its END waits behind the flood already on its way; close's own bound is 20 s.
            endMs = msSince(begin);
            EXPECT_LT(endMs, 25000);
        } else {
            victim->client->cancel();
            endMs = msSince(begin);
            EXPECT_LT(endMs, 5000);
        }
        EXPECT_EQ(victim->tally.disorder(), "");
        EXPECT_FALSE(victim->tally.overlapped());
        if (results) {
            EXPECT_GE(victim->tally.flood(), floodBefore + more);
        }
        const std::vector<Event> seen = victim->tally.others();
        if (c.end == End::Close) {
            EXPECT_EQ(seen, (std::vector<Event>{kOpen, kStarted, finalEvent(victim->bytes), kEnd,
                                                kClose}));
        } else {
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ(seen[0], kOpen);
            EXPECT_EQ(seen[1], kStarted);
            EXPECT_EQ(seen.back(), kClose);
            EXPECT_EQ(victim->tally.count(endsConnection), 1u);
        }
        std::printf(
            "%s: %llu replies, resident memory grew by %ld KiB; the other stream took %lld ms, "
            "the victim's end %lld ms\n",
            c.name, static_cast<unsigned long long>(flooded() - floodBefore), grownKb, otherMs,
            endMs);
        victim.reset();
        other.reset();
    }
}

// The service closes, with a reset or a clean close, while the client drains a send queue that
// the service stopped reading (hundreds of pieces behind a write the kernel no longer takes),
// or closes at END instead of answering it, after a stall that filled the queue. The client
// neither crashes nor hangs: one close or fail event for the lost connection, no audio counted
// as queued on it afterwards, continuity's books balanced, and the next write repairs the
// stream (the policy repairs it by itself). The other client on the loop streams on unaffected.
// One case has the victim on a loop of its own, whose old connection the repair must not wait for.
TEST_F(HostileService, CloseInTheMiddleOfADrainEndsTheStreamCleanly) {
    const struct {
        const char* name;
        bool atEnd;  // else in the middle of the drain
        bool reset;
        bool continuity;
        bool ownLoop;
    } cases[] = {
        {"mid-drain, reset", false, true, false, false},
        {"mid-drain, clean close", false, false, false, false},
        {"mid-drain, reset, continuity", false, true, true, false},
        {"mid-drain, clean close, continuity", false, false, true, false},
        {"at END, reset", true, true, false, false},
        {"at END, clean close, continuity", true, false, true, false},
        {"mid-drain, reset, a loop of its own", false, true, false, true},
    };
    const std::string piece = speech(3200, 7);  // 100 ms
    // What shows the client holding a queue of its own: far more than a write batch.
    const size_t full = size_t{512} << 10;
    const int stallMs = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart([](rasr_emulator::Config&) {});
        auto runtime = std::make_shared<RAsrRuntime>(1);
        auto other = stream("bystander", runtime);
        ASSERT_TRUE(other->client->start());
        open(*other, speech(3200, 2));
        auto victim = stream("drained", c.ownLoop ? nullptr : runtime, c.continuity);
        rasr_emulator::Faults f;
        f.closeAbruptly = c.reset;
        f.closeCode = 4002;
        if (c.atEnd) {
            f.closeAtEnd = true;
            f.stopReadingMs = stallMs;
        } else {
            f.closeAfterAudioMessages = 2;
            f.closeStallMs = stallMs;
        }
        startHostile(*victim, f);
        if (HasFatalFailure()) return;
        open(*victim, piece);
        if (HasFatalFailure()) return;
        auto lost = [&] { return victim->tally.count(endsConnection) > 0; };

        // Writes until the queue is full, then keeps it so, until the connection goes.
        size_t written = 1, peak = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (!lost() && msSince(begin) < 30000 && (!c.atEnd || peak < full)) {
            const size_t queued = victim->client->getQueuedBytes();
            peak = std::max(peak, queued);
            if (queued >= full) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            victim->client->writeAudio(piece);
            ++written;
        }
        const long long loopMs = msSince(begin);
        EXPECT_GE(peak, full) << written << " pieces written";
        if (!c.atEnd) {
            // A reset that met a write under way used to be heard only once websocketpp's TLS
            // shutdown had waited out its 5 s, every piece written meanwhile thrown away.
            EXPECT_LT(loopMs, stallMs + 3000) << written << " pieces written";
        }
        if (c.atEnd) {
            victim->client->send_end();
            const auto closing = std::chrono::steady_clock::now();
            victim->client->close();
            // It used to be able to wait for an END that was never coming.
            EXPECT_LT(msSince(closing), 15000);
        }
        ASSERT_TRUE(victim->tally.waitFor(endsConnection));
        if (!c.continuity) {
            // (The policy may have started its repair by now.)
            EXPECT_EQ(victim->client->getQueuedBytes(), 0u);
        }

        // The next write repairs the stream (on the well-behaved service it now meets), and a
        // recognition runs through it to its final result.
        const std::string after = speech(3200, 9);
        const auto repairing = std::chrono::steady_clock::now();
        ASSERT_TRUE(counts.writeUntilSent(*victim->client, victim->key, after));
        // The repair lets the old connection finish its end by itself.
        EXPECT_LT(msSince(repairing), 4000);
        ASSERT_TRUE(victim->tally.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, 2));
        victim->client->send_end();
        // At END with the policy, close had already run the first recognition through a repair.
        ASSERT_TRUE(
            victim->tally.waitFor(RAsrEvent::TYPE_SENTENCEEND, c.atEnd && c.continuity ? 2 : 1));
        victim->client->close();
        const std::vector<Event> seen = victim->tally.others();
        // Exactly one end for the lost connection, its last event.
        const std::vector<Event> lostOne = firstConnection(seen);
        EXPECT_EQ(std::count_if(lostOne.begin(), lostOne.end(), endsConnection), 1)
            << testing::PrintToString(seen);
        EXPECT_TRUE(endsConnection(lostOne.back())) << testing::PrintToString(seen);
        EXPECT_EQ(seen.back(), kClose);
        ASSERT_GE(seen.size(), 6u) << testing::PrintToString(seen);
        if (!c.continuity) {
            const std::vector<Event> repaired(seen.end() - 5, seen.end());
            EXPECT_EQ(repaired,
                      (std::vector<Event>{kOpen, kStarted, finalEvent(after), kEnd, kClose}));
        } else {
            const ContinuityStats st = victim->client->getContinuityStats();
            EXPECT_GE(st.written, (written + 1) * piece.size());
            EXPECT_EQ(st.unsent, 0u);
            EXPECT_EQ(st.held, 0u);
            EXPECT_EQ(st.sent, st.written - st.discarded + st.replayed);
            EXPECT_GE(st.rebuilds, 1u);
        }
        EXPECT_EQ(victim->client->getQueuedBytes(), 0u);
        EXPECT_FALSE(victim->tally.overlapped());
        std::printf("%s: %zu pieces written in %lld ms, %zu bytes queued at most\n", c.name,
                    written, loopMs, peak);

        finish(*other);
        victim.reset();
        other.reset();
    }
}

}  // namespace
