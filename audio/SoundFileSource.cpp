#include "SoundFileSource.h"

#include <algorithm>
#include <cstdlib>

#include "Pcm16.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Frames decoded at a time: 4096 frames of 8 channels is 128 KiB of floats, whatever the file.
constexpr sf_count_t kBlockFrames = 4096;
constexpr int kMaxChannels = 64;

// libsndfile's name for one part (container or encoding) of `format`.
std::string formatName(int part, const char* otherwise) {
    SF_FORMAT_INFO info{};
    info.format = part;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
        return info.name;
    }
    return otherwise;
}

std::string majorName(int format) {
    return formatName(format & SF_FORMAT_TYPEMASK, "audio");
}

std::string subtypeName(int format) {
    return formatName(format & SF_FORMAT_SUBMASK, "");
}

// A data length in the header at or above this (or 0) is what recorders write when they cannot
// seek back to fill in the real one: the audio then runs to the end of the file.
constexpr unsigned long kUnknownLengthFrom = 0x7FFFF000ul;

// libsndfile notes "data : 96000 (should be 47978)" in its log when a file holds less audio than
// its header announces; it then reads what there is, which is not what the file was meant to be.
bool headerOverstates(SNDFILE* file) {
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, &log[0], static_cast<int>(log.size()));
    for (size_t at = log.find("data : "); at != std::string::npos;
         at = log.find("data : ", at + 1)) {
        if (at != 0 && log[at - 1] != '\n') continue;
        const size_t eol = log.find('\n', at);
        const std::string line = log.substr(at, eol == std::string::npos ? eol : eol - at);
        const unsigned long announced = std::strtoul(line.c_str() + 7, nullptr, 10);
        if (line.find("should be") != std::string::npos && announced != 0 &&
            announced < kUnknownLengthFrom) {
            return true;
        }
    }
    return false;
}

// Whether the last frame the header announces is there. MP3 has no such count (libsndfile
// estimates it from the file's size), nor has a stream whose end was never written.
bool lastFrameMissing(SNDFILE* file, const SF_INFO& info) {
    if (!info.seekable || info.frames == 0 || info.frames == SF_COUNT_MAX ||
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        return false;
    }
    std::vector<float> frame(static_cast<size_t>(info.channels));
    const bool missing =
        sf_seek(file, info.frames - 1, SEEK_SET) < 0 || sf_readf_float(file, frame.data(), 1) != 1;
    sf_seek(file, 0, SEEK_SET);
    return missing;
}

// The reason `file` is unusable, "" when it is not.
std::string refusal(SNDFILE* file, const SF_INFO& info) {
    const std::string kind = majorName(info.format);
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1000 ||
        info.samplerate > 768000) {
        return kind + " with " + std::to_string(info.channels) + " channels at " +
               std::to_string(info.samplerate) + " Hz is not usable audio";
    }
    if (headerOverstates(file) || lastFrameMissing(file, info)) {
        return "truncated " + kind + " file: it holds less audio than its header announces";
    }
    return "";
}

// libsndfile's text for an error, on one line whatever it holds.
std::string oneLine(const char* text) {
    std::string line = text ? text : "unknown error";
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

unsigned targetRate(unsigned asked, const SF_INFO& info) {
    if (asked != 0) return asked;
    return info.samplerate == 8000 ? 8000 : 16000;
}

}  // namespace

std::unique_ptr<SoundFileSource> SoundFileSource::open(const std::string& path, unsigned rate,
                                                       std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = std::string("not audio that rasr reads (WAV, FLAC, Ogg Vorbis or Opus, MP3): ") +
                oneLine(sf_strerror(nullptr));
        return nullptr;
    }
    error = refusal(file, info);
    if (!error.empty()) {
        sf_close(file);
        return nullptr;
    }
    std::unique_ptr<SoundFileSource> src(new SoundFileSource(file, info, targetRate(rate, info)));
    if (static_cast<unsigned>(info.samplerate) != src->mRate) {
        src->mResampler = std::make_unique<Resampler>(info.samplerate, src->mRate, error);
        if (!src->mResampler->valid()) return nullptr;
    }
    // A stream cut before its first page or frame opens, but holds nothing. (A file whose header
    // says it holds nothing is just that: no audio, and no error.)
    std::string first;
    if (info.frames != 0 && !src->pull(first, 2)) {
        error = src->mError.empty()
                    ? majorName(info.format) + " file with no audio in it (truncated?)"
                    : src->mError;
        return nullptr;
    }
    src->mReadyAt -= first.size();
    return src;
}

SoundFileSource::SoundFileSource(SNDFILE* file, const SF_INFO& info, unsigned rate)
    : mFile(file),
      mInfo(info),
      mRate(rate),
      mPassThrough(info.channels == 1 && static_cast<unsigned>(info.samplerate) == rate &&
                   (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {}

SoundFileSource::~SoundFileSource() {
    sf_close(mFile);
}

std::string SoundFileSource::description() const {
    std::string sub = subtypeName(mInfo.format);
    return majorName(mInfo.format) + (sub.empty() ? "" : " (" + sub + ")") + ", " +
           std::to_string(mInfo.samplerate) + " Hz, " + std::to_string(mInfo.channels) +
           (mInfo.channels == 1 ? " channel" : " channels");
}

bool SoundFileSource::pull(std::string& out, size_t maxBytes) {
    maxBytes &= ~size_t{1};
    while (mReadyAt == mReady.size()) {
        if (mEnded) return false;
        mReady.clear();
        mReadyAt = 0;
        if (!convertBlock()) finish();
    }
    const size_t n = std::min(maxBytes, mReady.size() - mReadyAt);
    out.append(mReady, mReadyAt, n);
    mReadyAt += n;
    return n > 0;
}

// One block decoded and converted into mReady; false at the end of the file or on an error.
bool SoundFileSource::convertBlock() {
    if (mPassThrough) {
        mShorts.resize(static_cast<size_t>(kBlockFrames));
        const sf_count_t got = sf_readf_short(mFile, mShorts.data(), kBlockFrames);
        if (got <= 0) return false;
        for (sf_count_t i = 0; i < got; ++i) {
            const auto s = static_cast<unsigned short>(mShorts[static_cast<size_t>(i)]);
            mReady.push_back(static_cast<char>(s & 0xFF));
            mReady.push_back(static_cast<char>(s >> 8));
        }
        return true;
    }
    mFrames.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(mInfo.channels));
    const sf_count_t got = sf_readf_float(mFile, mFrames.data(), kBlockFrames);
    if (got <= 0) return false;
    mMono.clear();
    downmix(mFrames.data(), static_cast<size_t>(got), static_cast<unsigned>(mInfo.channels), mMono);
    if (!mResampler) {
        appendPcm16(mMono.data(), mMono.size(), mReady);
        return true;
    }
    mResampled.clear();
    mResampler->process(mMono.data(), mMono.size(), mResampled);
    appendPcm16(mResampled.data(), mResampled.size(), mReady);
    return true;
}

// The end of the file: what the resampler still holds, and the reason when decoding failed.
void SoundFileSource::finish() {
    mEnded = true;
    if (sf_error(mFile) != SF_ERR_NO_ERROR) {
        mError = "cannot decode the rest of the file: " + oneLine(sf_strerror(mFile));
        return;
    }
    if (mResampler) {
        mResampled.clear();
        mResampler->flush(mResampled);
        appendPcm16(mResampled.data(), mResampled.size(), mReady);
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
