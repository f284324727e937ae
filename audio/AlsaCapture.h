#pragma once

// An ALSA capture device, opened for 16-bit mono at the rate asked for (the plug layer converts
// when the hardware cannot). Overruns are counted and the capture goes on.

#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "PcmSource.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class AlsaCapture : public PcmSource {
  public:
    /// Null with the reason (without the device's name) in `error`.
    static std::unique_ptr<AlsaCapture> open(const std::string& name, unsigned rate,
                                             std::string& error);
    ~AlsaCapture() override;

    bool pull(std::string& out, size_t maxBytes) override;
    uint64_t overruns() const override { return mOverruns.load(); }

  private:
    explicit AlsaCapture(snd_pcm_t* pcm) : mPcm(pcm) {}
    bool recover(snd_pcm_sframes_t err);

    snd_pcm_t* mPcm;
    std::atomic<uint64_t> mOverruns{0};
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
