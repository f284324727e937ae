#pragma once

// Sample conversions between libsndfile's normalised floats and the service's 16-bit PCM: pure
// functions over buffers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The mean of each frame's `channels` samples of `interleaved` (`frames` frames), appended to
/// `mono`. Averaging keeps the level of a signal that is the same in every channel and cannot
/// clip.
void downmix(const float* interleaved, size_t frames, unsigned channels, std::vector<float>& mono);

/// `samples` (nominally -1 to 1) as 16-bit little-endian PCM appended to `out`: scaled by 32768,
/// rounded to the nearest, clipped to the 16-bit range.
void appendPcm16(const float* samples, size_t count, std::string& out);

/// The largest magnitude among the 16-bit little-endian samples in `pcm`, from 0 to 1.
double peakOf(const std::string& pcm);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
