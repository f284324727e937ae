#pragma once

// High-quality rate conversion of one channel (libsoxr), fed piece by piece: what goes in need not
// be held whole, and what comes out is appended as soon as the filter has it.

#include <cstddef>
#include <string>
#include <vector>

struct soxr;

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class Resampler {
  public:
    /// False from valid() (with the reason in `error`) when libsoxr refuses the rates.
    Resampler(double inRate, double outRate, std::string& error);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool valid() const { return mSoxr != nullptr; }

    /// Converts `count` samples, appending what comes out to `out`.
    void process(const float* in, size_t count, std::vector<float>& out);

    /// The filter's tail, once the input has ended; appended to `out`.
    void flush(std::vector<float>& out);

  private:
    void run(const float* in, size_t count, std::vector<float>& out);

    soxr* mSoxr = nullptr;
    const double mRatio;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
