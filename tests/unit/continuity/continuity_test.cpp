// The continuity policy's bookkeeping, without a connection: what is held, sent again, let go,
// taken as final, and when a rebuild may start.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrClient.h>

#include "continuity/AudioLedger.h"
#include "continuity/Backoff.h"
#include "continuity/Continuity.h"
#include "transport/DeadPeerWatch.h"

namespace {

using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::internal::AudioLedger;
using com::vessik::speech::internal::audioRateOf;
using com::vessik::speech::internal::Backoff;
using com::vessik::speech::internal::Continuity;
using com::vessik::speech::internal::ReplySegment;
using com::vessik::speech::internal::StreamReply;
using std::chrono::milliseconds;

// Sends everything unsent, returning it.
std::string drain(AudioLedger& l, size_t max = 1000) {
    std::string out;
    while (l.unsent() > 0) {
        const std::string v = l.next(max);
        out += v + "|";
        l.markSent(v.size());
    }
    return out;
}

TEST(AudioLedger, SendsInOrderOnceAndReplaysOnlyWhatIsNotFinal) {
    AudioLedger l(1000, 2);
    l.append("aabb", 4);
    l.append("ccdd", 4);
    EXPECT_EQ(drain(l, 3), "aab|bcc|dd|");  // pieces are joined up to `max`
    EXPECT_EQ(drain(l), "");
    l.covered(4);
    l.append("ee", 2);
    EXPECT_EQ(l.restart(), 4u);  // "ccdd" went out but is not final
    EXPECT_EQ(drain(l), "ccddee|");
    l.covered(100);  // beyond what was sent: only what was sent is final
    EXPECT_EQ(l.front(), 10u);
    EXPECT_EQ(l.restart(), 0u);
    l.covered(2);  // coverage never goes back
    EXPECT_EQ(l.front(), 10u);
}

TEST(AudioLedger, BoundLetsTheOldestGoInWholeSamplesAndSaysWhich) {
    struct Case {
        const char* name;
        size_t sentFirst;  // of the first 6 bytes, how many were sent before the 7th byte
        uint64_t discarded, unreplayed;
    };
    const std::vector<Case> cases = {
        {"nothing sent: never-sent audio goes", 0, 2, 0},
        {"some sent: the sent part goes first", 1, 1, 1},
        {"all sent: only replayable audio goes", 6, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioLedger l(7, 2);  // 3 samples
        EXPECT_EQ(l.bound(), 6u);
        l.append("aabbcc", 6);
        l.markSent(c.sentFirst);
        const AudioLedger::Trim t = l.append("d", 1);
        EXPECT_EQ(t.discarded, c.discarded);
        EXPECT_EQ(t.unreplayed, c.unreplayed);
        EXPECT_EQ(l.front(), 2u);
        EXPECT_LE(l.held(), l.bound());
        l.restart();
        EXPECT_EQ(drain(l), "bbccd|");
    }
}

// The bytes live in a ring of the bound's size: pieces larger than it, and long streams that go
// round it many times, keep exactly the newest bytes.
TEST(AudioLedger, PiecesLargerThanTheBoundAndManyRoundsKeepTheNewestBytes) {
    AudioLedger l(6, 2);
    EXPECT_EQ(l.append("0123456789", 10).discarded, 4u);
    EXPECT_EQ(drain(l, 4), "4567|89|");
    // Rounds of the ring, each leaving the newest piece replayable: a restart sends exactly it.
    for (char c = 'a'; c <= 'z'; ++c) {
        const std::string piece(4, c);
        l.append(piece.data(), piece.size());
        drain(l);
        l.covered(l.written() - 4);
        EXPECT_EQ(l.restart(), 4u);
        EXPECT_EQ(drain(l), piece + "|");
    }
}

// Memory follows what is held: a steady stream whose audio is made final as it goes keeps a
// block or two whatever the bound, a backlog takes about its own size, and the memory goes once
// the backlog is final.
TEST(AudioLedger, MemoryFollowsWhatIsHeldNotTheBound) {
    const size_t block = AudioLedger::kBlockBytes;
    AudioLedger l(30 * 32000, 2);
    const std::string piece(3200, 'p');
    for (int i = 0; i < 1000; ++i) {
        l.append(piece.data(), piece.size());
        drain(l, 6400);
        l.covered(l.sent());
        ASSERT_LE(l.capacity(), 2 * block) << "round " << i;
    }
    // A backlog up to the bound: its own size, give or take a block at either end.
    std::string expected;
    for (char c = 'a'; l.held() + piece.size() <= l.bound(); c = c == 'z' ? 'a' : c + 1) {
        const std::string p(piece.size(), c);
        l.append(p.data(), p.size());
        expected += p;
    }
    EXPECT_EQ(l.room(), l.bound() - l.held());
    EXPECT_GE(l.capacity(), l.held());
    EXPECT_LE(l.capacity(), l.held() + 3 * block);
    std::string out;
    while (l.unsent() > 0) {
        const std::string v = l.next(7000);  // across block boundaries
        out += v;
        l.markSent(v.size());
    }
    EXPECT_EQ(out, expected);
    l.covered(l.sent());
    EXPECT_LE(l.capacity(), 2 * block);
    EXPECT_EQ(l.room(), l.bound());
}

// The bound limits what stays held, not what passes through: a piece larger than the bound that
// is sent before the trim goes out whole, and only the replayable part is let go.
TEST(AudioLedger, APieceSentBeforeTheTrimGoesOutWhole) {
    AudioLedger l(6, 2);
    l.hold("0123456789", 10);
    EXPECT_EQ(drain(l, 100), "0123456789|");
    const AudioLedger::Trim t = l.trim();
    EXPECT_EQ(t.discarded, 0u);
    EXPECT_EQ(t.unreplayed, 4u);
    EXPECT_EQ(l.held(), 6u);
    EXPECT_EQ(l.room(), 0u);
    EXPECT_EQ(l.restart(), 6u);
    EXPECT_EQ(drain(l), "456789|");
}

TEST(Backoff, FirstRetryAtOnceThenDoublingJitteredAndCapped) {
    Backoff b(milliseconds(100), milliseconds(1000));
    const Backoff::Clock::time_point t0{};
    EXPECT_TRUE(b.due(t0));
    const std::vector<int64_t> waits = {100, 200, 400, 800, 1000, 1000};
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(b.waitFor(int(i)), waits[i]);
    for (double draw : {0.0, 0.999}) {
        SCOPED_TRACE(draw);
        Backoff x(milliseconds(100), milliseconds(1000));
        for (int i = 0; i < 3; ++i) x.failed(t0, draw);  // the third waits 400 ms, jittered
        const int64_t least = 200;
        const int64_t most = draw == 0.0 ? 200 : 399;
        EXPECT_FALSE(x.due(t0 + milliseconds(least - 1)));
        EXPECT_TRUE(x.due(t0 + milliseconds(most + 1)));
        x.succeeded();
        EXPECT_TRUE(x.due(t0));
    }
}

TEST(AudioRate, FromTheFormatName) {
    struct Case {
        const char* format;
        int64_t perSecond;
        size_t perSample;
    };
    for (const Case& c : std::vector<Case>{{"pcm16k16bit", 32000, 2},
                                           {"pcm8k16bit", 16000, 2},
                                           {"ulaw8k8bit", 8000, 1},
                                           {"alaw16k8bit", 16000, 1},
                                           {"", 32000, 2},
                                           {"pcm99999999k16bit", 32000, 2}}) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(audioRateOf(c.format).bytesPerSecond, c.perSecond);
        EXPECT_EQ(audioRateOf(c.format).bytesPerSample, c.perSample);
    }
}

StreamReply finalAt(int64_t endMs, bool isFinal = true) {
    StreamReply r;
    r.kind = StreamReply::Result;
    ReplySegment s;
    s.isFinal = isFinal;
    s.startMs = 0;
    s.endMs = endMs;
    r.segments.push_back(s);
    return r;
}

// The service's times count from the recognition's first byte: a final ends the replayable part
// at that byte of the stream, whichever recognition it came from.
TEST(Continuity, FinalTimesMapToTheStreamFromTheRecognitionsStart) {
    ContinuityOptions o;
    Continuity c("k", o, "pcm8k16bit");  // 16 bytes a millisecond
    const std::string audio(1600, 'x');  // 100 ms
    c.append(audio.data(), audio.size());
    c.recognitionStarted();
    while (!c.allSent()) c.markSent(c.next(1 << 20).size());
    auto listen = c.replyListener();
    listen(finalAt(40, false));  // interim: nothing is final
    listen(finalAt(25));
    c.recognitionStarted();  // lost: 75 ms go again
    EXPECT_EQ(c.stats().replayed, 1200u);
    EXPECT_EQ(c.next(1 << 20).size(), 1200u);
    c.markSent(1200);
    listen(finalAt(50));  // 50 ms into the second recognition: byte 400 + 800
    c.recognitionStarted();
    EXPECT_EQ(c.stats().replayed, 1200u + 400u);
    EXPECT_EQ(c.stats().replays, 2u);
}

// A final can come back while the call that sent its last piece has not returned yet (a busy
// machine deschedules the writer): it must confirm that piece too, or the next replay repeats it.
TEST(Continuity, AFinalForAPieceStillBeingHandedOverConfirmsIt) {
    ContinuityOptions o;
    Continuity c("k", o, "pcm8k16bit");  // 16 bytes a millisecond
    const std::string audio(1600, 'x');
    c.append(audio.data(), audio.size());
    c.recognitionStarted();
    auto listen = c.replyListener();
    const std::string piece = c.next(1600);
    c.sending(piece.size());
    listen(finalAt(100));  // all of it, before the send call returned
    c.markSent(piece.size());
    c.recognitionStarted();
    EXPECT_EQ(c.stats().replayed, 0u);

    // A refused piece is not counted as sent: a final cannot confirm it.
    c.append(audio.data(), audio.size());
    c.sending(c.next(1600).size());
    c.notSent();
    listen(finalAt(100));  // a second final over the same 100 ms: nothing new to confirm
    c.markSent(c.next(1600).size());
    c.recognitionStarted();
    EXPECT_EQ(c.stats().replayed, 1600u);
}

StreamReply replyOf(StreamReply::Kind kind, const std::string& eventName = "") {
    StreamReply r;
    r.kind = kind;
    r.eventName = eventName;
    return r;
}

// A recognition the service ends for too much audio says so (EVENT) before its last final, and
// sends END after it. The stream reopens it only once the END is in: a replay opened on the
// event alone started before the audio that last final confirms, and sent it again (the tail of
// a 30 s recognition finalised twice), or mapped that final onto the new recognition's start.
TEST(Continuity, AServiceEndedRecognitionIsCompleteOnlyWithItsEnd) {
    ContinuityOptions o;
    Continuity c("k", o, "pcm8k16bit");   // 16 bytes a millisecond
    const std::string audio(16000, 'x');  // 1 s
    c.attemptStarted();
    EXPECT_TRUE(c.resultsComplete());  // nothing open on a new connection
    c.append(audio.data(), audio.size());
    c.recognitionStarted();
    while (!c.allSent()) c.markSent(c.next(1 << 20).size());
    auto listen = c.replyListener();
    struct Step {
        const char* name;
        StreamReply reply;
        bool complete;
    };
    const std::vector<Step> steps = {
        {"opened", replyOf(StreamReply::Start), false},
        {"a final", finalAt(400), false},
        {"the event that ends it", replyOf(StreamReply::Event, "EXCEEDED_AUDIO"), false},
        {"its last final", finalAt(600), false},
        {"its END", replyOf(StreamReply::End), true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        listen(s.reply);
        EXPECT_EQ(c.resultsComplete(), s.complete);
    }
    // Reopened now: the replay starts right after the last final.
    c.recognitionStarted();
    EXPECT_EQ(c.stats().replayed, 16000u - 600u * 16u);
    while (!c.allSent()) c.markSent(c.next(1 << 20).size());
    listen(replyOf(StreamReply::Start));
    EXPECT_FALSE(c.resultsComplete());
    listen(finalAt(100));  // counted from the new recognition's first byte
    EXPECT_EQ(c.stats().held, 16000u - 700u * 16u);
    c.attemptStarted();  // the connection was lost with it open
    EXPECT_TRUE(c.resultsComplete());
}

// The stream's END has gone out behind all its audio: the recognition that ends is the one it
// asked to end only when the service did not end it first. One that ran out of audio time just
// before the END arrived leaves its tail without a final; the stream must open another for it.
TEST(Continuity, AnEndIsAnsweredOnlyByTheRecognitionItReached) {
    using K = StreamReply::Kind;
    struct Case {
        const char* name;
        std::vector<StreamReply> replies;
        bool asAsked;
    };
    const StreamReply exceeded = replyOf(K::Event, "EXCEEDED_AUDIO");
    const std::vector<Case> cases = {
        {"answered, all final",
         {replyOf(K::Start), finalAt(400), finalAt(1000), replyOf(K::End)},
         true},
        {"answered, silence after the last final",
         {replyOf(K::Start), finalAt(600), replyOf(K::End)},
         true},
        {"its END not in yet", {replyOf(K::Start), finalAt(1000)}, false},
        {"the service ended it first",
         {replyOf(K::Start), finalAt(400), exceeded, finalAt(600), replyOf(K::End),
          replyOf(K::End)},
         false},
        {"the service ended it at the last byte",
         {replyOf(K::Start), exceeded, finalAt(1000), replyOf(K::End), replyOf(K::End)},
         true},
        {"ended first, then the tail in a recognition of its own",
         {replyOf(K::Start), exceeded, finalAt(600), replyOf(K::End), replyOf(K::Start),
          replyOf(K::End)},
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ContinuityOptions o;
        Continuity c("k", o, "pcm8k16bit");   // 16 bytes a millisecond
        const std::string audio(16000, 'x');  // 1 s
        c.attemptStarted();
        c.append(audio.data(), audio.size());
        c.recognitionStarted();
        while (!c.allSent()) c.markSent(c.next(1 << 20).size());
        c.ending.wanted = c.ending.sent = true;
        auto listen = c.replyListener();
        for (const StreamReply& r : k.replies) listen(r);
        EXPECT_EQ(c.endedAsAsked(), k.asAsked);
    }
}

// The application can react to the first loss of an episode by polling the stats: the flag is
// up while pieces push audio out, and the episode count grows once per episode.
TEST(Continuity, TheFirstDiscardOfAnEpisodeShowsOnTheStats) {
    ContinuityOptions o;
    o.bufferMs = 1000;
    Continuity c("k", o, "pcm8k16bit");  // 16 bytes a millisecond: 16000 held at most
    const std::string audio(16000, 'x'), piece(1600, 'y');
    c.append(audio.data(), audio.size());
    c.trim();
    EXPECT_EQ(c.stats().room, 0u);
    EXPECT_FALSE(c.stats().discarding);
    struct Step {
        const char* name;
        size_t len;
        bool discarding;
        uint64_t episodes, discarded;
    };
    const std::vector<Step> steps = {
        {"first loss", 1600, true, 1, 1600},
        {"the same episode", 1600, true, 1, 3200},
        {"a piece that pushes nothing out ends it", 0, false, 1, 3200},
        {"the next loss is a new episode", 1600, true, 2, 4800},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        c.append(piece.data(), s.len);
        c.trim();
        const com::vessik::speech::ContinuityStats st = c.stats();
        EXPECT_EQ(st.discarding, s.discarding);
        EXPECT_EQ(st.discardEpisodes, s.episodes);
        EXPECT_EQ(st.discarded, s.discarded);
        EXPECT_EQ(st.held, 16000u);
    }
}

// Settings refused where they enter, with the setting unchanged: below a second the audio
// written during one rebuild does not fit, and nothing a recognition needs again could be
// replayed; above an hour it is no longer a buffer against a repair.
TEST(ContinuityOptions, BufferOutsideItsRangeIsRefused) {
    const std::vector<std::pair<uint32_t, bool>> cases = {
        {0, false},    {50, false},     {999, false},     {1000, true},
        {30000, true}, {3600000, true}, {3600001, false}, {UINT32_MAX, false}};
    for (const auto& [bufferMs, taken] : cases) {
        SCOPED_TRACE(bufferMs);
        ContinuityOptions o;
        o.bufferMs = bufferMs;
        EXPECT_EQ(com::vessik::speech::continuityOptionsProblem(o) == nullptr, taken);
        com::vessik::speech::RAsrClient client("bound");
        EXPECT_EQ(client.setContinuity(o), taken);
    }
}

// Which broken connections count against the stream: only audio carried to a final result, or a
// long life, proves the service works. A connection that opens and dies young is spaced by the
// back-off (Later) like one that never opened, but only the former counts towards giving up.
TEST(Continuity, OnlyAFinalOrALongLifeEndsARunOfFutileConnections) {
    enum Life { NeverOpened, DiedYoung, CarriedAFinal, LivedLong };
    using R = Continuity::Rebuild;
    struct Case {
        const char* name;
        uint32_t maxFutile;
        std::vector<Life> lives;
        std::vector<R> verdicts;
        uint64_t futile;
    };
    const std::vector<Case> cases = {
        {"gives up at the count",
         3,
         {DiedYoung, DiedYoung, DiedYoung},
         {R::Later, R::Later, R::GiveUp},
         3},
        {"a final ends the run",
         3,
         {DiedYoung, DiedYoung, CarriedAFinal, DiedYoung, DiedYoung},
         {R::Later, R::Later, R::Now, R::Later, R::Later},
         2},
        {"so does a long life",
         2,
         {DiedYoung, LivedLong, DiedYoung},
         {R::Later, R::Now, R::Later},
         1},
        {"handshakes that fail do not count",
         2,
         {NeverOpened, NeverOpened, NeverOpened, DiedYoung},
         {R::Later, R::Later, R::Later, R::Later},
         1},
        {"0 never gives up", 0, std::vector<Life>(12, DiedYoung), std::vector<R>(12, R::Later), 12},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ContinuityOptions o;
        o.maxFutileRebuilds = k.maxFutile;
        Continuity c("k", o, "pcm8k16bit");  // 16 bytes a millisecond
        auto listen = c.replyListener();
        const std::string audio(1600, 'x');
        Backoff::Clock::time_point t{};
        for (size_t i = 0; i < k.lives.size(); ++i) {
            t += std::chrono::seconds(60);  // any back-off has passed
            c.attemptStarted();
            c.append(audio.data(), audio.size());
            if (k.lives[i] != NeverOpened) {
                c.recognitionStarted();
                c.opened(t);
                while (!c.allSent()) c.markSent(c.next(1 << 20).size());
                c.opened(t + milliseconds(500));  // a later look changes nothing
            }
            if (k.lives[i] == CarriedAFinal) listen(finalAt(10));
            const auto broken =
                t + (k.lives[i] == LivedLong ? std::chrono::seconds(10) : milliseconds(900));
            EXPECT_EQ(c.rebuildDue(broken), k.verdicts[i]) << "connection " << i;
        }
        EXPECT_EQ(c.stats().futileRebuilds, k.futile);
        const bool gaveUp = k.verdicts.back() == R::GiveUp;
        EXPECT_EQ(c.stats().gaveUp, gaveUp);
        if (!gaveUp) continue;
        EXPECT_FALSE(c.streaming);
        EXPECT_EQ(c.rebuildDue(t + std::chrono::seconds(60)), R::Stopped);
        // The application starts again: a fresh run, from an immediate first rebuild.
        c.resume();
        EXPECT_FALSE(c.stats().gaveUp);
        EXPECT_EQ(c.stats().futileRebuilds, 0u);
        EXPECT_EQ(c.rebuildDue(t + std::chrono::seconds(60)), R::Now);
    }
}

}  // namespace

namespace {

using com::vessik::speech::internal::DeadPeerWatch;

TEST(DeadPeerWatch, PingsAfterTheIntervalAndGivesUpAfterIntervalPlusTimeout) {
    using V = DeadPeerWatch::Verdict;
    const DeadPeerWatch::Clock::time_point t0{};
    const milliseconds interval(100), timeout(50);
    struct Case {
        int now, lastFrame, lastPing;
        V verdict;
    };
    const std::vector<Case> cases = {
        {99, 0, 0, V::Wait},                               // frames came recently
        {100, 0, 0, V::Ping},                              // an interval without a frame: ask
        {120, 0, 100, V::Wait},                            // asked, not yet answered
        {149, 0, 100, V::Wait},   {150, 0, 100, V::Dead},  // interval + timeout without any frame
        {150, 120, 100, V::Wait},                          // the pong came
        {220, 120, 100, V::Ping},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeadPeerWatch::verdict(t0 + milliseconds(c.now), t0 + milliseconds(c.lastFrame),
                                         t0 + milliseconds(c.lastPing), interval, timeout),
                  c.verdict)
            << "at " << c.now;
    }
}

}  // namespace
