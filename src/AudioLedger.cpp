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
    mPieces.push_back({mWritten, std::string(static_cast<const char*>(data), len)});
    mWritten += len;
    if (held() <= mBound) return trim;
    // Whole samples only, so that what follows the cut is still aligned audio.
    uint64_t cut = held() - mBound;
    cut = (cut + mSample - 1) / mSample * mSample;
    const uint64_t newFront = std::min(mWritten, mFront + cut);
    if (newFront > mSent) {
        trim.unreplayed = mSent - mFront;
        trim.discarded = newFront - mSent;
        mSent = newFront;
    } else {
        trim.unreplayed = newFront - mFront;
    }
    dropBefore(newFront);
    return trim;
}

void AudioLedger::covered(uint64_t offset) {
    dropBefore(std::min(offset, mSent));
}

uint64_t AudioLedger::restart() {
    const uint64_t again = mSent - mFront;
    mSent = mFront;
    return again;
}

std::string AudioLedger::next(size_t max) const {
    std::string out;
    if (mSent >= mWritten || max == 0) return out;
    // The unsent bytes are at the end: search from there.
    auto it = mPieces.end();
    do {
        --it;
    } while (it->at > mSent);
    size_t skip = static_cast<size_t>(mSent - it->at);
    for (; it != mPieces.end() && out.size() < max; ++it, skip = 0) {
        out.append(it->bytes, skip, max - out.size());
    }
    return out;
}

void AudioLedger::markSent(size_t n) {
    mSent = std::min(mWritten, mSent + n);
}

void AudioLedger::dropBefore(uint64_t offset) {
    if (offset <= mFront) return;
    mFront = offset;
    while (!mPieces.empty() && mPieces.front().at + mPieces.front().bytes.size() <= mFront) {
        mPieces.pop_front();
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
