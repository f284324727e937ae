/*
 * Moves samples between floats and 16-bit little-endian bytes, and measures the level of the
 * result. The first two functions append to their output, so a caller can build up a buffer over
 * several blocks and must clear it to start afresh.
 */
#include "Pcm16.h"

#include <cmath>
#include <cstdlib>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

void downmix(const float* interleaved, size_t frames, unsigned channels, std::vector<float>& mono) {
    mono.reserve(mono.size() + frames);
    if (channels <= 1) {
        mono.insert(mono.end(), interleaved, interleaved + frames);
        return;
    }
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = interleaved + f * channels;
        double sum = 0;
        for (unsigned c = 0; c < channels; ++c) sum += frame[c];
        mono.push_back(static_cast<float>(sum / channels));
    }
}

void appendPcm16(const float* samples, size_t count, std::string& out) {
    const size_t at = out.size();
    out.resize(at + 2 * count);
    for (size_t i = 0; i < count; ++i) {
        double v = std::nearbyint(static_cast<double>(samples[i]) * 32768.0);
        // Clipping comes before the cast, as converting an out-of-range double to int16_t is
        // undefined. Full scale 1.0 becomes 32768 and is cut to 32767, while -1.0 fits exactly.
        if (!(v >= -32768.0)) v = -32768.0;  // also NaN
        if (v > 32767.0) v = 32767.0;
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(v));
        out[at + 2 * i] = static_cast<char>(s & 0xFF);
        out[at + 2 * i + 1] = static_cast<char>(s >> 8);
    }
}

double peakOf(const std::string& pcm) {
    int peak = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(pcm[i]);
        const auto hi = static_cast<unsigned char>(pcm[i + 1]);
        const int s = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        peak = std::max(peak, std::abs(s));
    }
    // A sample of -32768 has magnitude 32768, which would give slightly more than 1 without the
    // cap.
    return std::min(1.0, peak / 32767.0);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
