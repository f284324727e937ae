/*
 * Gives the caller 16-bit mono PCM in pieces, whether it comes from a sound file or a capture
 * device. Each opener checks the rate, opens a source and wraps it in an Impl; from then on read()
 * pulls from that source without knowing its kind. The sources report bare reasons, and this layer
 * puts the file or device name in front. A failure while reading is kept in the Impl and ends the
 * input for good.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <vessik/speech/AudioInput.h>

#include "AlsaCapture.h"
#include "Pcm16.h"
#include "SoundFileSource.h"

namespace com {
namespace vessik {
namespace speech {

using internal::PcmSource;

struct AudioInput::Impl {
    std::unique_ptr<PcmSource> source;
    std::string name;  // as error texts show it
    std::string description;
    std::string error;
    unsigned rate = 16000;
    double peak = 0;
};

namespace {

// Zero passes because the file source settles the rate itself; openDevice replaces zero before it
// calls this.
bool serviceRate(unsigned rate, const std::string& name, std::string& error) {
    if (rate == 16000 || rate == 8000 || rate == 0) return true;
    error = name + ": the service takes 16000 or 8000 Hz, not " + std::to_string(rate);
    return false;
}

// What the path is when it is not a file with bytes in it, to follow its name: "" when it is one.
std::string notAFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(": ") + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return " is a directory, not audio";
    // Size is judged for regular files alone, since st_size says nothing about what a pipe will
    // deliver.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return ": an empty file, no audio";
    return "";
}

}  // namespace

AudioInput::AudioInput(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
AudioInput::~AudioInput() = default;

std::unique_ptr<AudioInput> AudioInput::openFile(const std::string& path, unsigned rate,
                                                 std::string& error) {
    if (!serviceRate(rate, path, error)) return nullptr;
    const std::string what = notAFile(path);
    if (!what.empty()) {
        error = path + what;
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<internal::SoundFileSource> file =
        internal::SoundFileSource::open(path, rate, reason);
    if (!file) {
        error = path + ": " + reason;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->name = path;
    impl->description = file->description();
    // The settled rate, not the argument, which may be 0: an 8000 Hz file then gives 8000, a 44100
    // Hz one 16000. Both this and the description must be taken before the move empties `file`.
    impl->rate = file->rate();
    impl->source = std::move(file);
    return std::unique_ptr<AudioInput>(new AudioInput(std::move(impl)));
}

std::unique_ptr<AudioInput> AudioInput::openDevice(const std::string& name, unsigned rate,
                                                   std::string& error) {
    const std::string shown = "capture device " + name;
    if (rate == 0) rate = 16000;
    if (!serviceRate(rate, shown, error)) return nullptr;
    std::string reason;
    std::unique_ptr<internal::AlsaCapture> device = internal::AlsaCapture::open(name, rate, reason);
    if (!device) {
        error = shown + ": " + reason;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->name = shown;
    impl->description =
        "ALSA capture from " + name + ", " + std::to_string(rate) + " Hz, 1 channel";
    impl->rate = rate;
    impl->source = std::move(device);
    return std::unique_ptr<AudioInput>(new AudioInput(std::move(impl)));
}

size_t AudioInput::read(std::string& out, size_t maxBytes) {
    out.clear();
    maxBytes &= ~size_t{1};
    Impl& m = *mImpl;
    // One pull may bring less than asked, so the loop tops the piece up: 20000 bytes from a long
    // 16-bit mono file that needs no conversion arrive as 8192, 8192 and 3616. Once an error is
    // stored, later calls return 0 without touching the source.
    while (out.size() < maxBytes && m.error.empty()) {
        if (!m.source->pull(out, maxBytes - out.size())) {
            if (!m.source->error().empty()) m.error = m.name + ": " + m.source->error();
            break;
        }
    }
    m.peak = internal::peakOf(out);
    return out.size();
}

const std::string& AudioInput::error() const {
    return mImpl->error;
}
unsigned AudioInput::rate() const {
    return mImpl->rate;
}
const std::string& AudioInput::description() const {
    return mImpl->description;
}
uint64_t AudioInput::overruns() const {
    return mImpl->source->overruns();
}
double AudioInput::peak() const {
    return mImpl->peak;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
