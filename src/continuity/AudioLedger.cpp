/*
 * Keeps a stream's held bytes in fixed-size blocks addressed by stream offset, with front <= sent
 * <= written. New bytes go in at the back; next copies from the sent mark without moving it, so
 * the same bytes come again until markSent. Final or trimmed audio leaves at the front through
 * dropBefore, and restart moves the sent mark back there.
 */
#include "continuity/AudioLedger.h"

#include <algorithm>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

AudioLedger::AudioLedger(size_t boundBytes, size_t bytesPerSample)
    : mSample(std::max<size_t>(1, bytesPerSample)),
      mBound(std::max(mSample, boundBytes / mSample * mSample)) {}

AudioLedger::Trim AudioLedger::append(const void* data, size_t len) {
    hold(data, len);
    return trim();
}

void AudioLedger::hold(const void* data, size_t len) {
    if (len == 0) return;
    store(static_cast<const char*>(data), len);
    mWritten += len;
}

AudioLedger::Trim AudioLedger::trim() {
    Trim trim;
    if (held() <= mBound) return trim;
    // Whole samples only, so that what follows the cut is still aligned audio.
    uint64_t cut = held() - mBound;
    // Rounded up, so that the bound holds after the cut: 5 bytes over with 2-byte samples lets 6
    // go.
    cut = (cut + mSample - 1) / mSample * mSample;
    const uint64_t newFront = std::min(mWritten, mFront + cut);
    // The cut passes the sent mark: with front 0, sent 4 and newFront 10, 4 bytes can no longer be
    // replayed and 6 were never sent. The mark moves along so as not to fall behind the front.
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

char* AudioLedger::at(uint64_t offset) const {
    const uint64_t rel = offset - mBlocksFrom;
    return mBlocks[static_cast<size_t>(rel / kBlockBytes)].get() + rel % kBlockBytes;
}

// The piece behind the written bytes, in new blocks as needed.
void AudioLedger::store(const char* data, size_t len) {
    if (mBlocks.empty()) mBlocksFrom = mWritten / kBlockBytes * kBlockBytes;
    uint64_t to = mWritten;
    while (len > 0) {
        // The last block is full, or there is none yet; otherwise the piece continues in the space
        // left.
        if (to == mBlocksFrom + mBlocks.size() * kBlockBytes) {
            mBlocks.push_back(mSpare ? std::move(mSpare) : Block(new char[kBlockBytes]));
        }
        const size_t n = std::min<size_t>(len, kBlockBytes - to % kBlockBytes);
        std::copy(data, data + n, at(to));
        data += n;
        len -= n;
        to += n;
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

std::string AudioLedger::next(size_t max) const {
    std::string out;
    uint64_t from = mSent;
    const uint64_t to = std::min<uint64_t>(mWritten, mSent + max);
    out.reserve(static_cast<size_t>(to - from));
    while (from < to) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(to - from, kBlockBytes - from % kBlockBytes));
        out.append(at(from), n);
        from += n;
    }
    return out;
}

void AudioLedger::markSent(size_t n) {
    mSent = std::min(mWritten, mSent + n);
}

// The sent mark is not moved here, so callers keep offset within it.
void AudioLedger::dropBefore(uint64_t offset) {
    if (offset <= mFront) return;
    mFront = offset;
    // A block goes only once all its bytes are before the front: the stream's first one stays at
    // front 16383 and goes at 16384.
    while (!mBlocks.empty() && mBlocksFrom + kBlockBytes <= mFront) {
        if (!mSpare) mSpare = std::move(mBlocks.front());
        mBlocks.pop_front();
        mBlocksFrom += kBlockBytes;
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
