#pragma once

// Internal: the state of the continuity policy on one stream (RAsrClient::setContinuity): the
// audio it holds (AudioLedger), the spacing of rebuilds (Backoff), its counters, and what the
// connection's worker thread tells it about final results. The client's StreamPolicy drives it from
// the application's calls and from the stream's own turns (RepairScheduler), one at a time under
// `mutex` (src/StreamPolicy.cpp); the reply listener runs on the worker thread and shares
// nothing with them but atomics. Not installed; exported only for the tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <vessik/speech/ContinuityOptions.h>
#include <vessik/speech/Credentials.h>
#include <vessik/speech/Export.h>

#include "continuity/AudioLedger.h"
#include "continuity/Backoff.h"
#include "continuity/CredentialsFetch.h"
#include "continuity/RepairScheduler.h"
#include "protocol/StreamReplies.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// Bytes per second and per sample of an audio format name such as "pcm16k16bit" or "ulaw8k8bit"
/// (the rate before "k", the sample size before "bit"); 16 kHz 16-bit when it names neither.
struct AudioRate {
    int64_t bytesPerSecond = 32000;
    size_t bytesPerSample = 2;
};
VESSIK_SPEECH_API AudioRate audioRateOf(const std::string& format);

class VESSIK_SPEECH_API Continuity {
  public:
    using ReplyListener = std::function<void(const StreamReply&)>;

    Continuity(const std::string& key, const ContinuityOptions& options,
               const std::string& audioFormat);
    // Out of line, as stopTurns: the scheduler's code stays inside the library.
    ~Continuity();

    /// A piece written by the application: held until sent and final. It is held whole; the
    /// bound is applied by trim, after what the connection takes at once was sent.
    void append(const void* data, size_t len);
    /// Lets the oldest go until what is held fits the bound; after every append.
    void trim();
    /// START goes out for a new recognition: what the last one left unfinished is sent again.
    void recognitionStarted();
    /// The next bytes to send (at most `max`); then, around handing them over, `sending` before
    /// and `markSent` (taken) or `notSent` (refused) after.
    std::string next(size_t max);
    void sending(size_t n);
    void markSent(size_t n);
    void notSent();
    bool allSent() const { return mLedger.unsent() == 0; }
    /// The most audio one message carries when held audio goes out: 200 ms, whole samples.
    size_t messageBytes() const {
        const size_t bytes = static_cast<size_t>(mShared->rate.bytesPerSecond / 5);
        return bytes - bytes % mShared->rate.bytesPerSample;
    }

    /// For each new transport: tells this stream which audio its recognitions made final.
    ReplyListener replyListener();
    /// For each new transport: where the recognition under way began on the stream, in ms;
    /// absent when its times cannot be mapped (before the first, or audio was discarded in it).
    std::function<std::optional<int64_t>()> streamOrigin() const;

    /// A connection attempt was launched, by the application or by a rebuild.
    void attemptStarted() {
        mAttempting = true;
        mOpened = false;
        mCoveredAtAttempt = mShared->covered.load();
        mStartsAtAttempt = mShared->starts.load();
        mShared->awaitingEnd = false;
        mShared->endedByService = false;
    }
    /// The recognition the service ended has sent all it will: its END arrived. An EVENT that
    /// ends it (too much audio) comes before its last final results; a replay opened on the
    /// event alone would start before the audio they confirm and send that audio again.
    bool resultsComplete() const { return !mShared->awaitingEnd.load(); }
    /// The current connection has a recognition the service accepted (any number of calls).
    void opened(Backoff::Clock::time_point now = Backoff::Clock::now()) {
        if (mOpened) return;
        mOpened = true;
        mOpenedAt = now;
    }
    /// What the stream does about its broken connection at `now`.
    enum class Rebuild {
        Now,      // rebuild
        Later,    // the back-off is not due: look again at rebuildNotBefore()
        GiveUp,   // maxFutileRebuilds reached just now: report it (once)
        Stopped,  // given up before: nothing until the application starts again
    };
    /// The current connection is broken. An attempt that never opened counts as a failure, and
    /// so does one that opened and carried nothing to a final result before it died young.
    Rebuild rebuildDue(Backoff::Clock::time_point now);
    void rebuilt() { ++mStats.rebuilds; }
    bool gaveUp() const { return mStats.gaveUp; }
    /// The application starts the stream again after the policy gave up.
    void resume();
    /// One line for the application and the log about why the stream gave up.
    std::string giveUpReason() const;
    /// After rebuildDue said no: when to look again.
    Backoff::Clock::time_point rebuildNotBefore() const { return mBackoff.notBefore(); }

    /// Where ending the stream stands: send_end asked for END (`wanted`), and it went out on the
    /// current connection (`sent`).
    struct Ending {
        bool wanted = false;
        bool sent = false;
    };
    Ending ending;
    /// The recognition ended as the stream's END asked: every result of it is in, and the service
    /// did not end it on its own first (too much audio), before the END reached it. That leaves
    /// what came after that point without a final: it goes out again, and END after it.
    bool endedAsAsked() {
        if (!ending.sent || !resultsComplete()) return false;
        mLedger.covered(mShared->covered.load());
        return !mShared->endedByService.load() || mLedger.held() == 0;
    }

    // Between the application's calls and the stream's own turns: everything above and the
    // client's transport pointer are touched under it. Recursive: a call that rebuilds starts
    // the new transport through the client's own start, which takes it too.
    std::recursive_mutex mutex;
    // The application is streaming, so a turn may rebuild and send. Set by a piece of audio;
    // cleared by close and by cancel (which may come from any thread, hence atomic).
    std::atomic<bool> streaming{false};
    // Credentials a turn asked for outside `mutex`, for the rebuild it then makes.
    std::unique_ptr<Credentials> prefetched;
    // Where a turn asks for them: never on the turns' own thread, which every stream shares.
    CredentialsFetch fetch;
    // The stream's own turns; enrolled with the first connection.
    std::shared_ptr<RepairScheduler> scheduler;
    std::shared_ptr<RepairScheduler::Turn> turn;
    /// No turn after this returns (one under way is waited for).
    void stopTurns();

    ContinuityStats stats() {
        mLedger.covered(mShared->covered.load());
        ContinuityStats s = mStats;
        s.held = mLedger.held();
        s.unsent = mLedger.unsent();
        s.room = mLedger.room();
        s.discarding = mDiscarding;
        return s;
    }

  private:
    static constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();

    // What the worker thread reads and writes.
    struct Shared {
        AudioRate rate;
        // Stream offset of the current recognition's first byte; kNoBase when its times cannot
        // be mapped to the stream (none open, or audio was discarded within it).
        std::atomic<uint64_t> base{kNoBase};
        // Everything before this stream offset is final.
        std::atomic<uint64_t> covered{0};
        // What has been handed to the connection so far.
        std::atomic<uint64_t> sent{0};
        // Recognitions the service accepted: a connection that dies before any of the client's
        // looks saw it open still counts as having opened.
        std::atomic<uint64_t> starts{0};
        // The service opened a recognition on the current connection and has not ended it with
        // END yet: results of it may still come.
        std::atomic<bool> awaitingEnd{false};
        // The service ended that recognition by an EVENT of its own, not in answer to END.
        std::atomic<bool> endedByService{false};
    };
    static void onReply(Shared& shared, const StreamReply& reply);
    void noteTrim(const AudioLedger::Trim& trim);
    uint64_t msOf(uint64_t bytes) const;

    const std::string mKey;
    std::shared_ptr<Shared> mShared;
    AudioLedger mLedger;
    Backoff mBackoff;
    std::minstd_rand mRandom;
    ContinuityStats mStats;
    const uint32_t mMaxFutile;
    bool mAttempting = true;
    bool mOpened = false;
    Backoff::Clock::time_point mOpenedAt{};
    uint64_t mCoveredAtAttempt = 0;
    uint64_t mStartsAtAttempt = 0;
    bool mDiscarding = false;
    uint64_t mEpisodeBytes = 0;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
