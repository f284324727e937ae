#include "LoadRun.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <queue>
#include <thread>
#include <utility>

#include "Metrics.h"

using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;

namespace rasr_bench {

namespace {

constexpr int64_t kMs = 1000000;

using Due = std::pair<int64_t, Stream*>;  // when its next piece goes out
using DueQueue = std::priority_queue<Due, std::vector<Due>, std::greater<Due>>;

void sleepUntil(int64_t ns) {
    struct timespec ts {};
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Creates, configures and starts the client of stream `i`; launched unless init failed.
void startOne(Run& run, Stream& s, size_t i, const Service& service,
              const std::string& maxSeconds) {
    const LoadOptions& o = run.opt;
    s.client = std::make_unique<RAsrClient>(s.key);
    if (!s.client->init(o.aksk ? o.ak : "", o.aksk ? service.sk : "", o.aksk,
                        o.aksk ? "" : service.tokens[i % service.tokens.size()], o.project,
                        service.hosts[i % service.hosts.size()], com::vessik::speech::_SHORT)) {
        fail(run, s, "init failed");
        return;
    }
    s.client->setConfig("pcm16k16bit", "general", "no", "DEFAULT", "DEFAULT", maxSeconds, "yes");
    s.client->setCaFile(o.ca);
    if (run.runtime) s.client->setRuntime(run.runtime);
    Stream* sp = &s;
    Run* rp = &run;
    s.client->setMessageHandler([rp, sp](RAsrEvent* e) { onEvent(*rp, *sp, e); });
    s.tStartNs = monoNs();
    const bool ok = o.aksk ? s.client->startAKSK() : s.client->start();
    s.tLaunchedNs = monoNs();
    if (!ok) {
        fail(run, s, "start failed");
        s.client.reset();
    }
    s.launched.store(true);
}

// A pool of starter threads (start waits for the connection), each stream at its place on the
// ramp.
void startStreams(Run& run, const Service& service, int64_t t0) {
    const LoadOptions& o = run.opt;
    const int threads = std::max(1, o.starters > 0 ? o.starters : std::min(64, o.streams));
    const int ramp = o.rampMs >= 0 ? o.rampMs : (o.streams > 1 ? 2000 : 0);
    const std::string maxSeconds = std::to_string(std::min(60, int(o.seconds) + 2));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next.fetch_add(1); i < o.streams; i = next.fetch_add(1)) {
                sleepUntil(t0 + int64_t(ramp) * kMs * i / o.streams);
                startOne(run, *run.streams[size_t(i)], size_t(i), service, maxSeconds);
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

void sendOne(Run& run, Stream& s) {
    const char* piece = run.audio.data() + s.nextPiece * run.pieceBytes;
    {
        // Recorded before the write: the reply may be back before writeAudio returns.
        std::lock_guard<std::mutex> lock(s.mu);
        s.sentBytes += int64_t(run.pieceBytes);
        // zlib's CRC-32 is the one the probe engine reports.
        s.sentCrc =
            uint32_t(crc32(s.sentCrc, reinterpret_cast<const Bytef*>(piece), uInt(run.pieceBytes)));
        s.marks.push_back({s.sentBytes, s.sentCrc});
        ++s.piecesSent;
    }
    s.client->writeAudio(piece, run.pieceBytes);
    ++s.nextPiece;
}

// Moves the streams that opened from `waiting` to `due` and drops those that failed, have no
// client, or did not open in time.
void admitOpened(Run& run, std::vector<Stream*>& waiting, DueQueue& due, int64_t now) {
    for (size_t i = 0; i < waiting.size();) {
        Stream& s = *waiting[i];
        bool drop = s.failed.load() || (s.launched.load() && !s.client);
        if (!drop && s.launched.load() && s.opened.load()) {
            // The first piece is the first piece's worth of audio captured after the open.
            due.push({std::max(s.tOpenNs.load(), s.tLaunchedNs) + run.opt.pieceMs * kMs, &s});
            drop = true;
        } else if (!drop && s.launched.load() &&
                   now - s.tLaunchedNs > int64_t(run.opt.openTimeoutS) * 1000 * kMs) {
            fail(run, s, "not open in time");
            drop = true;
        }
        if (drop) {
            waiting[i] = waiting.back();
            waiting.pop_back();
        } else {
            ++i;
        }
    }
}

// Sends the piece that is due and schedules the next one, or END after the last.
void sendDue(Run& run, DueQueue& due) {
    const Due d = due.top();
    due.pop();
    Stream& s = *d.second;
    if (s.failed.load()) return;
    sendOne(run, s);
    if (s.nextPiece >= run.pieces) {
        s.tEndSentNs = monoNs();
        s.endSent = true;
        s.client->send_end();
    } else {
        due.push({run.opt.fast ? monoNs() : d.first + run.opt.pieceMs * kMs, &s});
    }
}

// One sender thread per shard of the streams: pieces at open + P, + 2P, ... (P: --piece-ms; or as
// fast as the thread goes with --fast), END right after the last piece.
void sendShard(Run& run, int shard, int shards) {
    DueQueue due;
    std::vector<Stream*> waiting;
    for (size_t i = size_t(shard); i < run.streams.size(); i += size_t(shards)) {
        waiting.push_back(run.streams[i].get());
    }
    while (!waiting.empty() || !due.empty()) {
        const int64_t now = monoNs();
        admitOpened(run, waiting, due, now);
        if (due.empty() || due.top().first > now) {
            // Streams still opening are polled every 2 ms; otherwise sleep to the next piece.
            int64_t wake = waiting.empty() ? INT64_MAX : now + 2 * kMs;
            if (!due.empty()) wake = std::min(wake, due.top().first);
            sleepUntil(wake);
            continue;
        }
        sendDue(run, due);
    }
}

// Waits for every stream's end or failure; those without an END reply by then have failed.
void awaitEnds(Run& run) {
    {
        std::unique_lock<std::mutex> lock(run.doneMu);
        run.doneCv.wait_for(lock, std::chrono::seconds(run.opt.endTimeoutS),
                            [&] { return run.finished.load() >= run.opt.streams; });
    }
    for (auto& sp : run.streams) {
        if (!sp->ended.load() && !sp->failed.load()) fail(run, *sp, "no END reply in time");
    }
}

void closeStreams(Run& run) {
    const int threads = std::max(1, std::min(64, int(run.streams.size())));
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next.fetch_add(1); i < run.streams.size(); i = next.fetch_add(1)) {
                Stream& s = *run.streams[i];
                if (!s.client) continue;
                s.client->close();
                s.client.reset();
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace

RunClock runStreams(Run& run, const Service& service) {
    const LoadOptions& o = run.opt;
    RunClock clock;
    clock.t0 = monoNs();
    // Inside the measured run: its threads and loop are what the streams cost together.
    if (o.runtimeThreads >= 0) {
        run.runtime =
            std::make_shared<com::vessik::speech::RAsrRuntime>(unsigned(o.runtimeThreads));
    }
    const int shards = std::max(
        1, o.senders > 0 ? o.senders
                         : std::min({4, int(std::thread::hardware_concurrency()), o.streams}));
    std::vector<std::thread> senders;
    for (int t = 0; t < shards; ++t) senders.emplace_back(sendShard, std::ref(run), t, shards);
    startStreams(run, service, clock.t0);
    for (std::thread& t : senders) t.join();
    awaitEnds(run);
    clock.streamsDone = monoNs();
    closeStreams(run);
    run.runtime.reset();
    clock.t1 = monoNs();
    return clock;
}

}  // namespace rasr_bench
