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
#include <string>
#include <vector>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class VESSIK_SPEECH_API AudioLedger {
  public:
    /// What one append let go to stay within the bound.
    struct Trim {
        uint64_t discarded = 0;   ///< never sent
        uint64_t unreplayed = 0;  ///< sent, not final, no longer replayable
    };

    /// `boundBytes`: the most held at once (rounded down to whole samples, at least one);
    /// `bytesPerSample`: what is never split when trimming.
    AudioLedger(size_t boundBytes, size_t bytesPerSample);

    Trim append(const void* data, size_t len);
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

  private:
    void dropBefore(uint64_t offset);
    void store(const char* data, uint64_t from, uint64_t to, uint64_t at);

    const size_t mSample;
    const size_t mBound;
    // The held bytes, the byte at stream offset o at o % mBound: one allocation for the stream's
    // life, whatever the pieces (a piece per allocation would churn the heap at audio rate).
    std::vector<char> mRing;
    uint64_t mFront = 0;
    uint64_t mSent = 0;
    uint64_t mWritten = 0;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
