#pragma once

// A file read through libsndfile and converted as it is read: downmixed to mono, resampled with
// libsoxr when its rate is not the one asked for. A 16-bit mono file at that rate passes through
// sample for sample.

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "PcmSource.h"
#include "Resampler.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class SoundFileSource : public PcmSource {
  public:
    /// Null with the reason (without the file's name) in `error`. `rate` 0: the file's own when
    /// it is 16000 or 8000, else 16000.
    static std::unique_ptr<SoundFileSource> open(const std::string& path, unsigned rate,
                                                 std::string& error);
    ~SoundFileSource() override;

    bool pull(std::string& out, size_t maxBytes) override;

    /// "FLAC, 44100 Hz, 2 channels".
    std::string description() const;

    unsigned rate() const { return mRate; }

  private:
    SoundFileSource(SNDFILE* file, const SF_INFO& info, unsigned rate);
    bool convertBlock();
    void finish();

    SNDFILE* mFile;
    SF_INFO mInfo;
    const unsigned mRate;
    const bool mPassThrough;
    std::unique_ptr<Resampler> mResampler;
    std::vector<float> mFrames, mMono, mResampled;
    std::vector<short> mShorts;
    std::string mReady;  // converted, not yet handed out
    size_t mReadyAt = 0;
    bool mEnded = false;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
