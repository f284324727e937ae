#pragma once

// Audio in the service's format from a file or a capture device: 16-bit little-endian mono PCM
// at 16000 or 8000 Hz, handed out in pieces of whatever size the caller sends. Files of any
// format libsndfile reads (WAV of any depth, FLAC, Ogg Vorbis/Opus, MP3) are decoded, downmixed
// and resampled as they are read, so memory stays bounded whatever the file's length; a device is
// an ALSA capture PCM ("default", "hw:1", a name from .asoundrc).
//
// Part of the vessik_speech_audio library, separate from the speech library itself, which needs
// none of libsndfile, libsoxr or ALSA.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace com {
namespace vessik {
namespace speech {

class AudioInput {
  public:
    /// Opens `path` for audio at `rate` Hz (16000 or 8000; 0: the file's own rate when it is one
    /// of those, else 16000). Null with a one-line reason naming the file in `error` when it is
    /// no audio libsndfile reads, holds none, is a directory, missing, or shorter than its
    /// header says (a cut download, a recording that was never finished).
    static std::unique_ptr<AudioInput> openFile(const std::string& path, unsigned rate,
                                                std::string& error);

    /// Opens the ALSA capture device `name` at `rate` Hz, mono, 16 bits. Null with a one-line
    /// reason naming the device in `error` when it does not exist, is busy or refuses the format.
    static std::unique_ptr<AudioInput> openDevice(const std::string& name, unsigned rate,
                                                  std::string& error);

    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    /// Up to `maxBytes` (rounded down to whole samples) of PCM into `out`; fewer only at the end.
    /// From a device this blocks until the piece is full; a signal ends the wait early with what
    /// has been captured. 0 at the end of a file, after a signal with nothing captured, or on a
    /// failure, which `error()` then names.
    size_t read(std::string& out, size_t maxBytes);

    /// The reason reading stopped early, "" when it did not.
    const std::string& error() const;

    /// The rate of what read() gives, in Hz.
    unsigned rate() const;

    /// What the input holds before conversion, e.g. "FLAC, 44100 Hz, 2 channels".
    const std::string& description() const;

    /// Capture overruns so far (audio the device lost because it was not read in time); 0 for a
    /// file.
    uint64_t overruns() const;

    /// The largest magnitude in the last piece read, from 0 to 1.
    double peak() const;

    struct Impl;

  private:
    explicit AudioInput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
