#include "AlsaCapture.h"

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// The latency asked of the device: a buffer of half a second rides out a late reader.
constexpr unsigned kLatencyUs = 500000;

// ALSA prints its own diagnostics on stderr; the caller's one line says what matters.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string reasonFor(int err) {
    switch (-err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "no such capture device (arecord -L lists them)";
        case EBUSY:
            return "the device is busy (another program is capturing from it)";
        case EACCES:
        case EPERM:
            return "no permission to open the device";
        default:
            return snd_strerror(err);
    }
}

}  // namespace

std::unique_ptr<AlsaCapture> AlsaCapture::open(const std::string& name, unsigned rate,
                                               std::string& error) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(quietAlsa); });
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        error = reasonFor(err);
        return nullptr;
    }
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1,
                             kLatencyUs);
    if (err < 0) {
        error = std::string("the device refuses 16-bit mono capture at ") + std::to_string(rate) +
                " Hz: " + snd_strerror(err);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::unique_ptr<AlsaCapture>(new AlsaCapture(pcm));
}

AlsaCapture::~AlsaCapture() {
    snd_pcm_close(mPcm);
}

// Blocks until `maxBytes` are captured; a signal (Ctrl-C) returns what has come so far.
bool AlsaCapture::pull(std::string& out, size_t maxBytes) {
    const size_t frames = maxBytes / 2;
    const size_t at = out.size();
    out.resize(at + frames * 2);
    size_t got = 0;
    while (got < frames) {
        const snd_pcm_sframes_t n =
            snd_pcm_readi(mPcm, &out[at + got * 2], static_cast<snd_pcm_uframes_t>(frames - got));
        if (n == -EINTR) break;
        if (n < 0) {
            if (recover(n)) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(at + got * 2);
    return got > 0;
}

// An overrun is counted and capture restarts; a suspended device is resumed. False (with the
// reason) when the device cannot go on.
bool AlsaCapture::recover(snd_pcm_sframes_t err) {
    if (err == -EPIPE) ++mOverruns;
    const int r = snd_pcm_recover(mPcm, static_cast<int>(err), 1);
    if (r < 0) {
        mError = std::string("capture failed: ") + snd_strerror(r);
        return false;
    }
    return true;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
