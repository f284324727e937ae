#pragma once

// Internal: the audio of one stream that the continuity policy still holds, as one run of byte
// offsets from the stream's first written byte:
//
//   front ........ sent ........ written
//   |  sent, not yet |  written, not |
//   |  final (replay)|  yet sent     |
//
// Everything before `front` is gone: final, or let go to respect the bound. A new recognition
// moves `sent` back to `front`, so that what the lost one did not finalise goes out again before
// anything newer. Pure bookkeeping, no I/O and no locking: used on the application's thread only.
// Not installed; exported only for the tests.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class VESSIK_SPEECH_API AudioLedger {
  public:
    /// What one trim let go to stay within the bound.
    struct Trim {
        uint64_t discarded = 0;   ///< never sent
        uint64_t unreplayed = 0;  ///< sent, not final, no longer replayable
    };
    /// The held bytes live in blocks of this size, allocated as the audio held grows.
    static constexpr size_t kBlockBytes = 16384;

    /// `boundBytes`: the most held at once (rounded down to whole samples, at least one);
    /// `bytesPerSample`: what is never split when trimming.
    AudioLedger(size_t boundBytes, size_t bytesPerSample);

    /// hold, then trim.
    Trim append(const void* data, size_t len);
    /// Takes the piece whole, even beyond the bound: what can be sent before trim is not lost.
    void hold(const void* data, size_t len);
    /// Lets the oldest go until what is held fits the bound.
    Trim trim();
    /// Everything before `offset` is final (offsets beyond what was sent are clamped).
    void covered(uint64_t offset);
    /// A new recognition begins: returns how many bytes will be sent again.
    uint64_t restart();
    /// The next unsent bytes, at most `max` (several written pieces joined); empty when all is
    /// sent.
    std::string next(size_t max) const;
    /// `n` bytes from next() were handed to the connection.
    void markSent(size_t n);

    uint64_t front() const { return mFront; }
    uint64_t sent() const { return mSent; }
    uint64_t written() const { return mWritten; }
    uint64_t held() const { return mWritten - mFront; }
    uint64_t unsent() const { return mWritten - mSent; }
    size_t bound() const { return mBound; }
    /// What can still be written before the oldest has to go.
    uint64_t room() const { return held() < mBound ? mBound - held() : 0; }
    /// The memory the held bytes take now, spare block included.
    size_t capacity() const { return (mBlocks.size() + (mSpare ? 1 : 0)) * kBlockBytes; }

  private:
    using Block = std::unique_ptr<char[]>;
    void dropBefore(uint64_t offset);
    void store(const char* data, size_t len);
    char* at(uint64_t offset) const;

    const size_t mSample;
    const size_t mBound;
    // Block k holds the stream's bytes from mBlocksFrom + k * kBlockBytes: memory follows what is
    // held, not the bound. One block emptied at the front is kept for the next one needed at the
    // back, so that a steady stream allocates nothing.
    std::deque<Block> mBlocks;
    Block mSpare;
    uint64_t mBlocksFrom = 0;
    uint64_t mFront = 0;
    uint64_t mSent = 0;
    uint64_t mWritten = 0;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
