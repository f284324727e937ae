// Long runs in one process: many whole streams one after the other, many repairs of a connection
// the server keeps dropping, and many streams at once. Descriptors, threads and resident memory
// must stay flat: measured after a warm-up and at the end, against a bound, never a time.
//
// Counts come from the environment so that the test suite runs a small number and `./dev soak`
// the full one:
//   RASR_SOAK_CYCLES    connect-stream-END-close cycles (default 50)
//   RASR_SOAK_REBUILDS  rebuilds after an injected drop (default 50)
//   RASR_SOAK_STREAMS   concurrent streams (default 200)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/faults_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RASR_SOAK_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RASR_SOAK_INSTRUMENTED 1
#endif
#endif

namespace {

using namespace rasr_faults;

// Counts events by type and keeps the texts of the results; deletes every event. Cheap enough
// for thousands of connections.
class Tally {
  public:
    CallBackFunction callback() {
        return [this](RAsrEvent* e) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                const int t = e->getType();
                if (t >= 0 && t < static_cast<int>(mCounts.size())) ++mCounts[size_t(t)];
                if (t == RAsrEvent::TYPE_SENTENCESTART && e->getMessage() != "session started") {
                    mResults.push_back(e->getMessage());
                }
                if (e->getCode() != 0) mFailures.push_back(e->getMessage());
            }
            delete e;
            mCv.notify_all();
        };
    }
    size_t count(int type) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts[size_t(type)];
    }
    bool waitCount(int type, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return mCounts[size_t(type)] >= n; });
    }
    std::vector<std::string> results() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFailures;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::array<size_t, 6> mCounts{};
    std::vector<std::string> mResults;
    std::vector<std::string> mFailures;
};

// Lets `n` threads go on once all of them have arrived (std::latch is C++20).
class Latch {
  public:
    explicit Latch(int n) : mLeft(n) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (--mLeft == 0) mCv.notify_all();
        mCv.wait(lock, [this] { return mLeft == 0; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mLeft;
};

struct Resources {
    int fds;
    int threads;
    long rssKb;
};

Resources sample() {
    return {fdCount(), threadCount(), rssKb()};
}

std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.fds << " fds, " << r.threads << " threads, " << r.rssKb << " KiB resident";
}

// Flat: a leak of one descriptor or thread per cycle shows at any count used here; memory may
// grow by what the emulator records about each connection it served (its texts and headers,
// about 1 KiB), plus allocator noise. Sanitizer builds hold freed memory back on purpose, so
// memory is only bounded in plain builds.
void expectFlat(const Resources& before, const Resources& after, int connections) {
    EXPECT_LE(after.fds, before.fds + 4) << "before: " << before << "; after: " << after;
    EXPECT_LE(after.threads, before.threads + 1) << "before: " << before << "; after: " << after;
#ifndef RASR_SOAK_INSTRUMENTED
    const long allowedKb = 16 * 1024 + 4L * connections;
    EXPECT_LE(after.rssKb - before.rssKb, allowedKb)
        << "before: " << before << "; after: " << after;
#else
    (void)connections;
#endif
    std::printf(
        "soak: %d connections; before: %d fds, %d threads, %ld KiB; after: %d fds, %d "
        "threads, %ld KiB\n",
        connections, before.fds, before.threads, before.rssKb, after.fds, after.threads,
        after.rssKb);
}

class Soak : public ClientFixture {
  protected:
    std::unique_ptr<RAsrClient> tallied(const std::string& key, Auth auth, Tally& tally) {
        auto c = std::make_unique<RAsrClient>(key);
        const bool s = auth == Auth::Signed;
        EXPECT_TRUE(c->init(s ? kAk : "", s ? kSk : "", s, s ? "" : token(), project(), wssHost(),
                            STREAM_MODE::_SHORT));
        c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "DEFAULT");
        c->setCaFile(caFile());
        c->setMessageHandler(tally.callback());
        return c;
    }
};

// Writes `first` until the server has acknowledged the recognition it opened (so at least one
// copy went out; more may have while the acknowledgement travelled), then each of `rest`, then
// END; returns once the end arrived. The pause between copies doubles up to a second, so that a
// slow acknowledgement cannot make the copies outgrow the service's longest recognition (which
// would cut the result short): within the 60 s bound at most about 70 copies, 7 s of audio.
bool streamOnce(RAsrClient& c, Tally& tally, const std::string& first,
                const std::vector<std::string>& rest) {
    const size_t started = tally.count(RAsrEvent::TYPE_SENTENCESTART);
    const size_t ended = tally.count(RAsrEvent::TYPE_SENTENCEEND);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::chrono::milliseconds pause(2);
    while (!tally.waitCount(RAsrEvent::TYPE_SENTENCESTART, started + 1, pause)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        c.writeAudio(first);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    for (const auto& p : rest) c.writeAudio(p);
    c.send_end();
    return tally.waitCount(RAsrEvent::TYPE_SENTENCEEND, ended + 1);
}

// The result over some copies of `first` followed by `rest`, as the probe engine reports it;
// empty when `result` fits no number of copies.
std::string expectedResult(const std::string& result, const std::string& first,
                           const std::vector<std::string>& rest) {
    size_t restBytes = 0;
    for (const auto& p : rest) restBytes += p.size();
    size_t total = 0;
    if (std::sscanf(result.c_str(), "FINAL bytes=%zu", &total) != 1 || total < restBytes ||
        (total - restBytes) % first.size() != 0 || total == restBytes) {
        return std::string();
    }
    std::string all;
    for (size_t i = 0; i < (total - restBytes) / first.size(); ++i) all += first;
    for (const auto& p : rest) all += p;
    return finalText(all);
}

TEST_F(Soak, ConnectStreamEndCloseCyclesLeaveResourcesFlat) {
    const int cycles = envCount("RASR_SOAK_CYCLES", 50);
    const int warmup = 5;
    Tally tally;
    const std::string first = speech(3200, 1);
    const std::vector<std::string> rest = {speech(3200, 2), speech(1600, 3)};
    Resources before{};
    for (int i = 0; i < warmup + cycles; ++i) {
        if (i == warmup) before = sample();
        const Auth auth = i % 2 == 0 ? Auth::Token : Auth::Signed;
        auto c = tallied("cycle", auth, tally);
        ASSERT_TRUE(launch(*c, auth)) << "cycle " << i;
        ASSERT_TRUE(tally.waitCount(RAsrEvent::TYPE_CONNECTION_OPEN, size_t(i) + 1))
            << "cycle " << i;
        ASSERT_TRUE(streamOnce(*c, tally, first, rest)) << "cycle " << i;
        c->close();
        c.reset();
        ASSERT_EQ(tally.count(RAsrEvent::TYPE_CONNECTION_CLOSE), size_t(i) + 1) << "cycle " << i;
    }
    const Resources after = sample();

    const auto results = tally.results();
    ASSERT_EQ(results.size(), size_t(warmup + cycles));
    for (const auto& r : results) EXPECT_EQ(r, expectedResult(r, first, rest));
    EXPECT_EQ(tally.failures(), std::vector<std::string>{});
    expectFlat(before, after, cycles);
}

TEST_F(Soak, RebuildsAfterInjectedDropsLeaveResourcesFlat) {
    const int rebuilds = envCount("RASR_SOAK_REBUILDS", 50);
    const int warmup = 5;
    // Every connection ends at its first audio message, cleanly or by a reset.
    auto faultsFor = [](size_t connection) {
        rasr_emulator::Faults f;
        f.closeAfterAudioMessages = 1;
        f.closeAbruptly = connection % 2 == 1;
        return f;
    };
    emulator().setFaults(faultsFor(0));
    Tally tally;
    auto c = tallied("rebuilds", Auth::Token, tally);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(tally.waitCount(RAsrEvent::TYPE_CONNECTION_OPEN, 1));

    // Writing at a steady pace: a write that reaches an open connection makes the server drop
    // it, the next write after the drop rebuilds, the writes meanwhile are dropped.
    const std::string piece = speech(640);
    const size_t total = size_t(warmup + rebuilds) + 1;
    Resources before{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                          std::chrono::milliseconds(500) * (warmup + rebuilds);
    for (size_t opens = 1; opens < total;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << opens << " connections so far";
        c->writeAudio(piece);
        if (tally.waitCount(RAsrEvent::TYPE_CONNECTION_OPEN, opens + 1,
                            std::chrono::milliseconds(2))) {
            ++opens;
            emulator().setFaults(faultsFor(opens));
            if (opens == size_t(warmup) + 1) before = sample();
        }
    }
    const Resources after = sample();
    EXPECT_EQ(tally.count(RAsrEvent::TYPE_CONNECTION_CLOSE), total - 1);
    EXPECT_EQ(tally.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);
    EXPECT_EQ(emulator().connections().size(), total);
    expectFlat(before, after, rebuilds);
    c.reset();
}

TEST_F(Soak, ManyConcurrentStreamsEachGetTheirOwnResult) {
    const int streams = envCount("RASR_SOAK_STREAMS", 200);
    const int drivers = std::min(streams, 20);
    const int threadsBefore = threadCount();

    struct Stream {
        std::string key;
        Auth auth;
        Tally tally;
        std::unique_ptr<RAsrClient> client;
        std::string first;
        std::vector<std::string> rest;
        bool launched = false, opened = false, streamed = false;
    };
    std::vector<std::unique_ptr<Stream>> all;
    for (int i = 0; i < streams; ++i) {
        auto s = std::make_unique<Stream>();
        s->key = "stream-" + std::to_string(i);
        s->auth = i % 2 == 0 ? Auth::Token : Auth::Signed;
        s->first = speech(3200, 1000 + unsigned(i));
        s->rest = {speech(3200, 5000 + unsigned(i)),
                   speech(1600 + 2 * size_t(i), 9000 + unsigned(i))};
        s->client = tallied(s->key, s->auth, s->tally);
        all.push_back(std::move(s));
    }

    // Each driver thread plays the application of its share of the streams: open them one
    // after the other, then, once every driver has, stream each; the connections of all drivers
    // are open at the same time. Opening one at a time per driver keeps the TLS handshakes in
    // flight to the number of drivers: all of them at once would queue at the emulator's one
    // thread for longer than the client's handshake timeout on a slow machine.
    std::atomic<int> launched{0};
    Latch allOpened(drivers);
    std::vector<std::thread> threads;
    for (int d = 0; d < drivers; ++d) {
        threads.emplace_back([&, d] {
            for (int i = d; i < streams; i += drivers) {
                Stream& s = *all[size_t(i)];
                s.launched = launch(*s.client, s.auth);
                ++launched;
                s.opened = s.launched && s.tally.waitCount(RAsrEvent::TYPE_CONNECTION_OPEN, 1);
            }
            allOpened.arriveAndWait();
            for (int i = d; i < streams; i += drivers) {
                Stream& s = *all[size_t(i)];
                s.streamed = s.opened && streamOnce(*s.client, s.tally, s.first, s.rest);
            }
            for (int i = d; i < streams; i += drivers) all[size_t(i)]->client->close();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(launched.load(), streams);
    const auto peakRecords = emulator().connections().size();
    for (auto& s : all) s->client.reset();

    for (const auto& s : all) {
        EXPECT_TRUE(s->launched && s->opened && s->streamed) << s->key;
        const auto results = s->tally.results();
        ASSERT_EQ(results.size(), 1u) << s->key;
        EXPECT_EQ(results[0], expectedResult(results[0], s->first, s->rest)) << s->key;
        EXPECT_EQ(s->tally.failures(), std::vector<std::string>{}) << s->key;
        EXPECT_EQ(s->tally.count(RAsrEvent::TYPE_CONNECTION_CLOSE), 1u) << s->key;
    }
    EXPECT_EQ(peakRecords, size_t(streams));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
