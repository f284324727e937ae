#include "continuity/Continuity.h"

#include <algorithm>
#include <cctype>

#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// The number that ends right before `suffix`'s first occurrence, 0 when there is none.
int64_t numberBefore(const std::string& text, const std::string& suffix) {
    size_t end = text.find(suffix);
    if (end == std::string::npos) return 0;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    if (begin == end || end - begin > 6) return 0;
    return std::stoll(text.substr(begin, end - begin));
}

}  // namespace

AudioRate audioRateOf(const std::string& format) {
    AudioRate rate;
    const int64_t khz = numberBefore(format, "k");
    const int64_t bits = numberBefore(format, "bit");
    if (khz > 0 && bits >= 8 && bits % 8 == 0) {
        rate.bytesPerSample = static_cast<size_t>(bits / 8);
        rate.bytesPerSecond = khz * 1000 * bits / 8;
    }
    return rate;
}

Continuity::Continuity(const std::string& key, const ContinuityOptions& options,
                       const std::string& audioFormat)
    : mKey(key),
      mShared(std::make_shared<Shared>()),
      mLedger(
          static_cast<size_t>(audioRateOf(audioFormat).bytesPerSecond * options.bufferMs / 1000),
          audioRateOf(audioFormat).bytesPerSample),
      mBackoff(std::chrono::milliseconds(options.backoffInitialMs),
               std::chrono::milliseconds(options.backoffMaxMs)),
      mRandom(std::random_device{}()),
      mMaxFutile(options.maxFutileRebuilds) {
    mShared->rate = audioRateOf(audioFormat);
}

void Continuity::append(const void* data, size_t len) {
    mStats.written += len;
    mLedger.covered(mShared->covered.load());
    mLedger.hold(data, len);
}

void Continuity::trim() {
    mLedger.covered(mShared->covered.load());
    noteTrim(mLedger.trim());
}

// Nothing is let go silently: the counters say how much, the log says when it began and, with
// the total, when it ended.
void Continuity::noteTrim(const AudioLedger::Trim& trim) {
    mStats.discarded += trim.discarded;
    mStats.unreplayed += trim.unreplayed;
    if (trim.discarded > 0) {
        // The recognition under way no longer sees the stream's bytes contiguously: its times
        // cannot be mapped back, so its results confirm nothing.
        mShared->base.store(kNoBase);
    }
    const uint64_t lost = trim.discarded + trim.unreplayed;
    if (lost > 0) {
        if (!mDiscarding) {
            ++mStats.discardEpisodes;
            RASR_WARN("Client {} keeps {} ms of audio at most: discarding the oldest", mKey,
                      msOf(mLedger.bound()));
        }
        mDiscarding = true;
        mEpisodeBytes += lost;
        return;
    }
    if (mDiscarding) {
        RASR_WARN("Client {} discarded {} ms of audio ({} bytes) while its buffer was full", mKey,
                  msOf(mEpisodeBytes), mEpisodeBytes);
        mDiscarding = false;
        mEpisodeBytes = 0;
    }
}

uint64_t Continuity::msOf(uint64_t bytes) const {
    return bytes * 1000 / static_cast<uint64_t>(mShared->rate.bytesPerSecond);
}

void Continuity::recognitionStarted() {
    mLedger.covered(mShared->covered.load());
    const uint64_t again = mLedger.restart();
    if (again > 0) {
        ++mStats.replays;
        mStats.replayed += again;
        RASR_INFO("Client {} replays {} ms of audio not yet final", mKey, msOf(again));
    }
    mShared->sent.store(mLedger.sent());
    // Before START goes out: no result of the new recognition can come before it.
    mShared->base.store(mLedger.sent());
}

std::string Continuity::next(size_t max) {
    return mLedger.next(max);
}

// The service may answer a piece before the call that handed it over has returned: the worker
// thread, which caps what a final result confirms at what was sent, must already count it then,
// or that final confirms less than it covers and the next replay repeats its end.
void Continuity::sending(size_t n) {
    mShared->sent.store(mLedger.sent() + n);
}

void Continuity::notSent() {
    mShared->sent.store(mLedger.sent());
}

void Continuity::markSent(size_t n) {
    mLedger.markSent(n);
    mStats.sent += n;
    mShared->sent.store(mLedger.sent());
}

Continuity::~Continuity() {
    stopTurns();
}

void Continuity::stopTurns() {
    if (turn) turn->detach();
}

namespace {

// A connection that lived this long did carry the stream, even without a final result (a long
// sentence, or a service that sends no times): it ends a run of failures as a final would.
constexpr std::chrono::seconds kLivedLongEnough{10};

}  // namespace

// Only what a connection carried to a final result (or its lifetime) proves it worked: a
// service that accepts START and then drops the same replayed audio every time would otherwise
// be rebuilt at once, over and over, with the stream never getting past that audio.
Continuity::Rebuild Continuity::rebuildDue(Backoff::Clock::time_point now) {
    if (mStats.gaveUp) return Rebuild::Stopped;
    if (mAttempting) {
        mAttempting = false;
        const bool carried = mShared->covered.load() > mCoveredAtAttempt ||
                             (mOpened && now - mOpenedAt >= kLivedLongEnough);
        if (carried) {
            mBackoff.succeeded();
            mStats.futileRebuilds = 0;
        } else {
            if (mOpened || mShared->starts.load() > mStartsAtAttempt) ++mStats.futileRebuilds;
            if (mMaxFutile > 0 && mStats.futileRebuilds >= mMaxFutile) {
                mStats.gaveUp = true;
                streaming = false;
                return Rebuild::GiveUp;
            }
            mBackoff.failed(now, std::uniform_real_distribution<double>(0.0, 1.0)(mRandom));
        }
    }
    return mBackoff.due(now) ? Rebuild::Now : Rebuild::Later;
}

void Continuity::resume() {
    mStats.gaveUp = false;
    mStats.futileRebuilds = 0;
    mBackoff.succeeded();
}

std::string Continuity::giveUpReason() const {
    return "gave up rebuilding: " + std::to_string(mStats.futileRebuilds) +
           " connections in a row ended before any audio became final";
}

Continuity::ReplyListener Continuity::replyListener() {
    std::shared_ptr<Shared> shared = mShared;
    return [shared](const StreamReply& reply) { onReply(*shared, reply); };
}

std::function<std::optional<int64_t>()> Continuity::streamOrigin() const {
    std::shared_ptr<Shared> shared = mShared;
    return [shared]() -> std::optional<int64_t> {
        const uint64_t base = shared->base.load();
        if (base == kNoBase) return std::nullopt;
        return static_cast<int64_t>(base * 1000 / uint64_t(shared->rate.bytesPerSecond));
    };
}

// Worker thread. A final segment's end time is counted from the recognition's first byte;
// without one, nothing is taken as final (the audio stays replayable, at the cost of a possible
// second result for it after a loss).
void Continuity::onReply(Shared& shared, const StreamReply& reply) {
    if (reply.kind == StreamReply::Start) {
        ++shared.starts;
        shared.awaitingEnd = true;
        shared.endedByService = false;
    } else if (reply.kind == StreamReply::End) {
        shared.awaitingEnd = false;
    } else if (reply.kind == StreamReply::Event &&
               (reply.eventName == "EXCEEDED_AUDIO" || reply.eventName == "VOICE_END")) {
        shared.endedByService = true;
    }
    const uint64_t base = shared.base.load();
    if (base == kNoBase) return;
    uint64_t upTo = shared.covered.load();
    if (reply.kind == StreamReply::Result) {
        for (const ReplySegment& s : reply.segments) {
            if (!s.isFinal || !s.endMs || *s.endMs < 0) continue;
            uint64_t bytes = uint64_t(*s.endMs) * uint64_t(shared.rate.bytesPerSecond) / 1000;
            bytes -= bytes % shared.rate.bytesPerSample;
            upTo = std::max(upTo, base + bytes);
        }
    } else if (reply.kind == StreamReply::Event && reply.eventName == "EXCEEDED_SILENCE") {
        // Silence the service refused to wait on: nothing in it to recognise again.
        upTo = std::max(upTo, shared.sent.load());
    }
    upTo = std::min(upTo, shared.sent.load());
    uint64_t seen = shared.covered.load();
    while (upTo > seen && !shared.covered.compare_exchange_weak(seen, upTo)) {
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
