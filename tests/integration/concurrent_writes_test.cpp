// Many application threads writing into many streams at once, as fast as the clients take audio:
// each thread owns a share of the streams and interleaves its pieces (1 byte to 16 KB, odd sizes
// included) across them in a random order, with the recognitions' START and END where the
// client's calls put them. Against the probe engine every stream must get back exactly its own
// bytes in order (the interim results over growing prefixes of what it wrote, the final over all
// of it), each piece as a message of its own (the continuity policy makes its own messages of
// what it holds), and its events in order and never two at once. No piece may be dropped, so
// that a drop cannot pass for a reorder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/RAsrRuntime.h>

#include "integration/faults_support.h"
#include "support/ProbeAudio.h"

namespace {

using namespace rasr_faults;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::ContinuityStats;
using com::vessik::speech::RAsrRuntime;
using Reply = rasr_test::StreamWatch::Reply;

constexpr int kThreads = 8;
constexpr int kStreams = 48;
// A plain stream's writer waits while this much is queued: well below the queue's bound, so that
// no piece is ever dropped for a full queue.
constexpr size_t kQueuedAhead = 1 << 20;

// A piece of 1 to 16000 bytes, none of them zero (the probe engine hears speech throughout);
// sizes odd and even, so that samples are split across messages.
std::string randomPiece(std::mt19937& rng) {
    size_t n = 0;
    switch (rng() % 6) {
        case 0:
            n = 1;
            break;
        case 1:
            n = 1 + 2 * (rng() % 50);
            break;
        case 2:
        case 3:
            n = 1 + rng() % 2000;
            break;
        default:
            n = 8000 + rng() % 8001;
            break;
    }
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(1 + rng() % 255);
    return s;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

// Walks a stream's events: open; for each recognition started, interim results over growing
// prefixes of its bytes, the final over all of them, end; then close. Empty when they fit.
std::string misfit(const std::vector<Event>& events,
                   const std::vector<std::vector<std::string>>& recognitions) {
    size_t at = 0;
    auto expect = [&](const Event& want) -> std::string {
        if (at >= events.size()) return "missing " + ::testing::PrintToString(want);
        const Event& got = events[at++];
        if (got == want) return "";
        return "event " + std::to_string(at - 1) + " is " + ::testing::PrintToString(got) +
               ", not " + ::testing::PrintToString(want);
    };
    std::string wrong = expect(kOpen);
    for (size_t r = 0; r < recognitions.size() && wrong.empty(); ++r) {
        const std::string bytes = joined(recognitions[r]);
        wrong = expect(kStarted);
        size_t covered = 0;
        for (; wrong.empty() && at < events.size() && events[at].text.rfind("INTER ", 0) == 0;
             ++at) {
            size_t n = 0;
            unsigned crc = 0;
            if (std::sscanf(events[at].text.c_str(), "INTER bytes=%zu crc32=%x", &n, &crc) != 2 ||
                n < covered || n > bytes.size() || rasr_emulator::crc32(bytes.data(), n) != crc) {
                wrong = "recognition " + std::to_string(r) + ": interim " + events[at].text +
                        " after " + std::to_string(covered) + " bytes";
            }
            covered = n;
        }
        if (wrong.empty()) wrong = expect(finalEvent(bytes));
        if (wrong.empty()) wrong = expect(kEnd);
    }
    if (wrong.empty()) wrong = expect(kClose);
    if (wrong.empty() && at != events.size()) {
        wrong = "more after close: " + ::testing::PrintToString(events[at]);
    }
    return wrong;
}

// One stream, driven by the one thread that owns it.
struct Stream {
    enum class Phase { Opening, Writing, Ending, Done };

    std::string key;
    bool continuity = false;
    std::unique_ptr<RAsrClient> client;
    std::vector<std::vector<std::string>> plan;  // the pieces of each recognition
    Events events;
    std::atomic<int> inCallback{0};
    std::atomic<bool> overlapped{false};

    Phase phase = Phase::Opening;
    size_t recognition = 0, piece = 0;
    std::vector<size_t> sentSizes;  // plain: the pieces writeAudio handed on, in order
    size_t dropped = 0;             // plain: pieces writeAudio did not hand on
    ContinuityStats stats;          // with the policy: as it stood after close

    CallBackFunction callback() {
        CallBackFunction record = events.callback();
        return [this, record](RAsrEvent* e) {
            if (inCallback.fetch_add(1) != 0) overlapped = true;
            // Gives another event of this client the chance to run into this one.
            std::this_thread::yield();
            record(e);
            inCallback.fetch_sub(1);
        };
    }
    size_t bytesPlanned() const {
        size_t n = 0;
        for (const auto& r : plan) n += joined(r).size();
        return n;
    }
};

struct Case {
    const char* name;
    unsigned runtimeThreads;
    int runtimeEvery;     // streams i with i % runtimeEvery == 0 share the runtime; 0: none
    int continuityEvery;  // streams i with i % continuityEvery == 0 keep their audio; 0: none
    bool closeWhileOthersWrite;  // each stream is closed and destroyed as soon as it is done
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ConcurrentWrites : public ClientFixture, public ::testing::WithParamInterface<Case> {
  protected:
    std::unique_ptr<Stream> makeStream(int i, const std::shared_ptr<RAsrRuntime>& runtime) {
        const Case& k = GetParam();
        auto s = std::make_unique<Stream>();
        s->key = "writer-" + std::to_string(i);
        s->continuity = k.continuityEvery > 0 && i % k.continuityEvery == 0;
        std::mt19937 rng(20270102u + unsigned(i));
        s->plan.resize(1 + rng() % 3);
        for (auto& r : s->plan) {
            r.resize(4 + rng() % 40);
            for (auto& p : r) p = randomPiece(rng);
            // The policy takes a final to cover the audio up to the millisecond the service
            // names as its end; what lies past it would be carried into the next recognition.
            if (s->continuity) r.back().append((32 - joined(r).size() % 32) % 32, '\x5a');
        }
        s->client = client(s->key, Auth::Token);
        s->client->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                             "DEFAULT", "yes");
        s->client->setMessageHandler(s->callback());
        if (k.runtimeEvery > 0 && i % k.runtimeEvery == 0) s->client->setRuntime(runtime);
        if (s->continuity) {
            EXPECT_TRUE(s->client->setContinuity(ContinuityOptions()));
        }
        return s;
    }

    // One step of `s`'s plan; false when it has to wait (for its connection, for room, for the
    // end of its recognition).
    bool step(Stream& s) {
        switch (s.phase) {
            case Stream::Phase::Opening:
                if (s.events.count(RAsrEvent::TYPE_CONNECTION_OPEN) == 0) return false;
                s.phase = Stream::Phase::Writing;
                return true;
            case Stream::Phase::Writing:
                return s.continuity ? writeHeld(s) : writePlain(s);
            case Stream::Phase::Ending: {
                // The end's status is in place once its reply is handled, not when its event
                // arrives: a write before that would go into the ended recognition.
                const size_t ended = s.recognition + 1;
                if (watch.handled(s.key, Reply::End) < ended) return false;
                s.recognition = ended;
                s.piece = 0;
                s.phase = ended == s.plan.size() ? Stream::Phase::Done : Stream::Phase::Writing;
                return true;
            }
            case Stream::Phase::Done:
                return false;
        }
        return false;
    }

    // Without the policy the first write of a recognition after the first is dropped and asks
    // for the next one, and so are those until the service opened it: a recognition's first
    // piece is written again until it goes. Any later piece must go at once.
    bool writePlain(Stream& s) {
        const std::string& p = s.plan[s.recognition][s.piece];
        if (s.client->getQueuedBytes() + p.size() > kQueuedAhead) return false;
        const size_t before = watch.piecesSent(s.key);
        s.client->writeAudio(p);
        const bool sent = watch.piecesSent(s.key) > before;
        if (sent) {
            s.sentSizes.push_back(p.size());
        } else if (s.piece == 0) {
            return false;
        } else {
            ++s.dropped;
        }
        advance(s);
        return true;
    }

    // With the policy every piece is taken (held while the recognition opens); the writer
    // waits for room, and an empty write lets the client look at its connection again.
    bool writeHeld(Stream& s) {
        const std::string& p = s.plan[s.recognition][s.piece];
        if (s.client->getContinuityStats().room < p.size()) {
            s.client->writeAudio(p.data(), 0);
            return false;
        }
        s.client->writeAudio(p);
        advance(s);
        return true;
    }

    void advance(Stream& s) {
        if (++s.piece < s.plan[s.recognition].size()) return;
        s.client->send_end();
        s.phase = Stream::Phase::Ending;
        if (s.recognition + 1 < s.plan.size()) return;
        --writing;
        if (!GetParam().closeWhileOthersWrite) return;
        // Closed at once, while the recognition is still ending: close waits for its end. As
        // many streams still to write as one thread owns: one of them is another thread's.
        if (writing.load() >= kStreams / kThreads) ++closedAmidWrites;
        s.client->close();
        finish(s);
        s.phase = Stream::Phase::Done;
    }

    static void finish(Stream& s) {
        if (s.continuity) s.stats = s.client->getContinuityStats();
        s.client.reset();
    }

    // Steps the streams in a random order until all are done (or a bound against a hang).
    void drive(const std::vector<Stream*>& mine, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<Stream*> open = mine;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        size_t waited = 0;
        while (!open.empty()) {
            const size_t i = rng() % open.size();
            if (step(*open[i])) {
                waited = 0;
            } else if (++waited >= 2 * open.size()) {
                waited = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (open[i]->phase == Stream::Phase::Done) open.erase(open.begin() + std::ptrdiff_t(i));
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << open.size() << " streams of a thread not done after 180 s";
                return;
            }
        }
    }

    void runAll(std::vector<std::unique_ptr<Stream>>& all) {
        std::vector<std::vector<Stream*>> shares(kThreads);
        for (size_t i = 0; i < all.size(); ++i) shares[i % kThreads].push_back(all[i].get());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] { drive(shares[size_t(t)], 7u * unsigned(t) + 3u); });
        }
        for (auto& w : writers) w.join();
        for (auto& s : all) {
            if (!s->client) continue;
            s->client->close();
            finish(*s);
        }
    }

    // Streams with audio or an END still to write, and closes that came while this many were
    // left that one of them was another thread's.
    std::atomic<int> writing{kStreams};
    std::atomic<int> closedAmidWrites{0};

    // Each plain stream's pieces reached the service as messages of their own, in order, on one
    // connection with a START and an END per recognition.
    void expectMessagesAsWritten(const std::vector<std::unique_ptr<Stream>>& all) {
        std::vector<rasr_emulator::ConnectionRecord> records;
        ASSERT_TRUE(waitFor([&] {
            records = emulator().connections();
            return records.size() == all.size() &&
                   std::all_of(records.begin(), records.end(),
                               [](const auto& r) { return r.closed; });
        })) << records.size()
            << " connections";
        for (const auto& s : all) {
            if (s->continuity) continue;
            const auto match = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.binarySizes == s->sentSizes;
            });
            ASSERT_NE(match, records.end()) << s->key << ": no connection got its pieces as sent";
            EXPECT_EQ(match->texts.size(), 2 * s->plan.size()) << s->key;
            for (size_t t = 1; t < match->texts.size(); t += 2) {
                EXPECT_NE(match->texts[t - 1].find("\"START\""), std::string::npos) << s->key;
                EXPECT_EQ(match->texts[t], rasr_test::kEndCommand) << s->key;
            }
            records.erase(match);
        }
        // The rest are the continuity streams', whose held audio goes in messages of its own
        // making: what the service received adds up to what they wrote.
        std::vector<size_t> received, written;
        for (const auto& r : records) {
            received.push_back(
                std::accumulate(r.binarySizes.begin(), r.binarySizes.end(), size_t(0)));
        }
        for (const auto& s : all) {
            if (s->continuity) written.push_back(s->bytesPlanned());
        }
        std::sort(received.begin(), received.end());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(received, written);
    }
};

// Every stream gets back the bytes its thread wrote, in order, whichever thread its connection
// runs on and whatever the other threads write meanwhile.
TEST_P(ConcurrentWrites, EachStreamGetsBackItsOwnBytesInOrder) {
    const Case& k = GetParam();
    auto runtime = k.runtimeThreads > 0 ? std::make_shared<RAsrRuntime>(k.runtimeThreads)
                                        : std::shared_ptr<RAsrRuntime>();
    std::vector<std::unique_ptr<Stream>> all;
    for (int i = 0; i < kStreams; ++i) {
        all.push_back(makeStream(i, runtime));
        ASSERT_TRUE(all.back()->client->start()) << all.back()->key;
    }
    runAll(all);

    for (const auto& s : all) {
        SCOPED_TRACE(s->key + (s->continuity ? " (continuity)" : ""));
        EXPECT_EQ(misfit(s->events.all(), s->plan), "");
        EXPECT_FALSE(s->overlapped);
        if (s->continuity) {
            EXPECT_EQ(s->stats.written, s->bytesPlanned());
            EXPECT_EQ(s->stats.sent, s->stats.written);
            EXPECT_EQ(s->stats.discarded, 0u);
            EXPECT_EQ(s->stats.unreplayed, 0u);
            EXPECT_EQ(s->stats.replays, 0u);
        } else {
            EXPECT_EQ(s->dropped, 0u);
        }
    }
    expectMessagesAsWritten(all);
    size_t bytes = 0, pieces = 0;
    for (const auto& s : all) {
        bytes += s->bytesPlanned();
        for (const auto& r : s->plan) pieces += r.size();
    }
    std::printf("%zu bytes in %zu pieces; %d streams closed while other threads still wrote\n",
                bytes, pieces, closedAmidWrites.load());
    if (k.closeWhileOthersWrite) {
        EXPECT_GT(closedAmidWrites.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConcurrentWrites,
    ::testing::Values(Case{"SharedRuntime", 2, 1, 0, false},
                      Case{"MixedWithContinuity", 3, 2, 3, false},
                      Case{"SharedRuntimeClosedWhileOthersWrite", 2, 1, 0, true},
                      Case{"MixedClosedWhileOthersWrite", 3, 2, 3, true}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
