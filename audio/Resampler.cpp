/*
 * Converts the rate of a mono float stream through one libsoxr instance that keeps filter state
 * between calls. Pieces must therefore go through process() in order, with a single flush() after
 * the last, and only when valid() is true.
 */
#include "Resampler.h"

#include <soxr.h>

#include <cmath>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

Resampler::Resampler(double inRate, double outRate, std::string& error) : mRatio(outRate / inRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    mSoxr = soxr_create(inRate, outRate, 1, &err, &io, &quality, nullptr);
    if (err) {
        error = std::string("cannot resample from ") + std::to_string(inRate) + " Hz: " + err;
        soxr_delete(mSoxr);
        mSoxr = nullptr;
    }
}

Resampler::~Resampler() {
    soxr_delete(mSoxr);
}

void Resampler::process(const float* in, size_t count, std::vector<float>& out) {
    // An empty piece is dropped here: its pointer may be null, which run() would take as the end
    // of the input.
    if (count > 0) run(in, count, out);
}

void Resampler::flush(std::vector<float>& out) {
    run(nullptr, 0, out);
}

// With no input (`in` null) libsoxr drains its filter; each round hands out what fits.
void Resampler::run(const float* in, size_t count, std::vector<float>& out) {
    // From 44100 to 16000 Hz, 4096 samples need 1487 places, plus 256 spare; a flush gets just the
    // 256 per round.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(count) * mRatio)) + 256;
    for (;;) {
        const size_t at = out.size();
        out.resize(at + room);
        size_t used = 0, made = 0;
        soxr_process(mSoxr, in, count, &used, out.data() + at, room, &made);
        out.resize(at + made);
        if (in) {
            in += used;
            count -= used;
        }
        if (made == 0 && (in == nullptr || count == 0)) return;
        // A full buffer may mean more output is waiting, so only a short one ends the loop here.
        if (in && count == 0 && made < room) return;
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
