#pragma once

// Audio input for rasr and the load tool (bench/load): a WAV file (16-bit PCM, header checked)
// or raw 16-bit little-endian PCM; and, through vessik_speech_audio, any audio file converted to
// the service's format, or a capture device. Part of the rasr_audio library.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace com {
namespace vessik {
namespace speech {
class AudioInput;
}
}  // namespace vessik
}  // namespace com

namespace rasr_cli {

struct AudioInfo {
    uint32_t sampleRate = 16000;
    uint16_t channels = 1;
    uint16_t bitsPerSample = 16;
    bool fromWav = false;
    /// Bytes of PCM the header announces; 0 when unknown (a WAV written to a pipe, raw PCM):
    /// then the data runs to the end of the input.
    uint64_t dataBytes = 0;
};

/// The service's name for the PCM format of `info` ("pcm16k16bit", "pcm8k16bit"), or "" when it
/// has none.
std::string serviceAudioFormat(const AudioInfo& info);

/// The service's recognition property for audio like `info` when none is named:
/// "english_8k_general" for 8 kHz, else "english_16k_general".
std::string defaultProperty(const AudioInfo& info);

class AudioSource {
  public:
    AudioSource();
    ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    /// Opens `path` ("-": standard input). Input that starts with "RIFF" is read as WAV and its
    /// header checked: PCM (plain or WAVE_FORMAT_EXTENSIBLE), 16 bits, mono. Anything else read
    /// from standard input is raw PCM at `rawRate`; a file that is not a WAV is refused. False
    /// with a one-line reason in `error` (a directory is named as one).
    bool open(const std::string& path, uint32_t rawRate, std::string& error);

    /// Opens `path` as open() does when it is standard input. A file is decoded and converted
    /// as it is read, to 16-bit mono at `rate` (0: the file's own when it is 16000 or 8000, else
    /// 16000); one already in that format passes sample for sample. False with one line naming
    /// the file and the reason in `error`.
    bool openAny(const std::string& path, uint32_t rawRate, uint32_t rate, std::string& error);

    /// Opens the capture device `name` for 16-bit mono at `rate`.
    bool openDevice(const std::string& name, uint32_t rate, std::string& error);

    bool isDevice() const { return mIsDevice; }
    /// Capture overruns so far (0 for a file).
    uint64_t overruns() const;
    /// The largest magnitude in the last piece read, 0 to 1 (converted input and devices only).
    double peak() const;
    /// Why reading stopped before the end ("" when it did not).
    std::string readError() const;

    const AudioInfo& info() const { return mInfo; }

    /// Reads up to `max` bytes of PCM into `out` (resized to what was read); 0 at the end.
    /// An odd trailing byte is dropped so that every piece holds whole samples.
    size_t read(std::string& out, size_t max);

    /// The remaining PCM up to `limit` bytes; `overLimit` tells whether more followed (of which
    /// nothing but a sample has been read).
    std::string readAll(size_t limit, bool& overLimit);

  private:
    bool sniff(bool fromStdin, uint32_t rawRate, std::string& error);
    bool parseWav(std::string& error);
    bool readFmt(uint32_t size, uint16_t& tag, std::string& error);
    void startData(uint32_t size);
    bool skipChunk(const std::string& id, uint32_t size, std::string& error);
    size_t readRaw(char* buf, size_t n);
    void reset();
    bool openConverted(const std::string& path, const std::string& name, uint32_t rate,
                       std::string& error);

    std::FILE* mFile = nullptr;
    bool mOwnsFile = false;
    AudioInfo mInfo;
    std::string mPending;     // bytes read while sniffing that belong to the data
    uint64_t mRemaining = 0;  // of the data chunk, when known
    bool mBounded = false;
    std::unique_ptr<com::vessik::speech::AudioInput> mInput;  // converted input, a device
    bool mIsDevice = false;
};

}  // namespace rasr_cli
