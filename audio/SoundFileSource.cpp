#include "SoundFileSource.h"

#include <algorithm>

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

}  // namespace

std::unique_ptr<SoundFileSource> SoundFileSource::open(const std::string& path, unsigned rate,
                                                       std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = std::string("not audio that rasr reads (WAV, FLAC, Ogg Vorbis or Opus, MP3): ") +
                sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1000 ||
        info.samplerate > 768000) {
        error = majorName(info.format) + " with " + std::to_string(info.channels) +
                " channels at " + std::to_string(info.samplerate) + " Hz is not usable audio";
        sf_close(file);
        return nullptr;
    }
    if (info.frames == 0) {
        error = majorName(info.format) + " file with no audio in it";
        sf_close(file);
        return nullptr;
    }
    std::unique_ptr<SoundFileSource> src(new SoundFileSource(file, info, rate));
    if (static_cast<unsigned>(info.samplerate) != rate) {
        src->mResampler = std::make_unique<Resampler>(info.samplerate, rate, error);
        if (!src->mResampler->valid()) return nullptr;
    }
    return src;
}

SoundFileSource::SoundFileSource(SNDFILE* file, const SF_INFO& info, unsigned rate)
    : mFile(file),
      mInfo(info),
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
        mError = std::string("cannot decode the rest of the file: ") + sf_strerror(mFile);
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
