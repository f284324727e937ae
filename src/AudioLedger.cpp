/*
 * Holds a stream's recent audio in a fixed ring addressed by absolute stream offsets. Bytes enter
 * through append, are read by next and counted as sent by markSent, while covered releases them
 * and restart rewinds for a replay. Front <= sent <= written holds throughout, so the unsigned
 * differences never wrap.
 */
#include "AudioLedger.h"

#include <algorithm>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

AudioLedger::AudioLedger(size_t boundBytes, size_t bytesPerSample)
    : mSample(std::max<size_t>(1, bytesPerSample)),
      mBound(std::max(mSample, boundBytes / mSample * mSample)) {}

AudioLedger::Trim AudioLedger::append(const void* data, size_t len) {
    Trim trim;
    if (len == 0) return trim;
    const uint64_t start = mWritten;
    mWritten += len;
    if (held() > mBound) {
        // Whole samples only, so that what follows the cut is still aligned audio.
        uint64_t cut = held() - mBound;
        // Rounds up to stay within the bound: 3 bytes over with 2-byte samples cuts 4.
        cut = (cut + mSample - 1) / mSample * mSample;
        const uint64_t newFront = std::min(mWritten, mFront + cut);
        // The cut reaches unsent audio: with front 0, sent 40 and a new front of 60, 40 bytes are
        // unreplayed and 20 discarded.
        if (newFront > mSent) {
            trim.unreplayed = mSent - mFront;
            trim.discarded = newFront - mSent;
            mSent = newFront;
        } else {
            trim.unreplayed = newFront - mFront;
        }
        dropBefore(newFront);
    }
    // A piece larger than the bound loses its own start: 250 bytes into an empty ledger bounded at
    // 100 stores the last 100.
    store(static_cast<const char*>(data), std::max(start, mFront), mWritten, start);
    return trim;
}

// Bytes [from, to) of the stream, whose piece began at stream offset `at`, into the ring.
void AudioLedger::store(const char* data, uint64_t from, uint64_t to, uint64_t at) {
    if (mRing.size() < mBound) mRing.resize(mBound);
    while (from < to) {
        const size_t pos = static_cast<size_t>(from % mBound);
        // Stops at the ring's end; the next pass continues at position 0.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, mBound - pos));
        std::copy(data + (from - at), data + (from - at) + n, mRing.begin() + pos);
        from += n;
    }
}

void AudioLedger::covered(uint64_t offset) {
    dropBefore(std::min(offset, mSent));
}

uint64_t AudioLedger::restart() {
    const uint64_t again = mSent - mFront;
    mSent = mFront;
    return again;
}

// Moves nothing: repeated calls return the same bytes until markSent.
std::string AudioLedger::next(size_t max) const {
    std::string out;
    uint64_t from = mSent;
    const uint64_t to = std::min<uint64_t>(mWritten, mSent + max);
    out.reserve(static_cast<size_t>(to - from));
    while (from < to) {
        const size_t pos = static_cast<size_t>(from % mBound);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, mBound - pos));
        out.append(mRing.data() + pos, n);
        from += n;
    }
    return out;
}

void AudioLedger::markSent(size_t n) {
    mSent = std::min(mWritten, mSent + n);
}

void AudioLedger::dropBefore(uint64_t offset) {
    // A lower offset is ignored, since the ring may already have reused those bytes.
    if (offset > mFront) mFront = offset;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
