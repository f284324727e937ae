/*
 * Turns a file, standard input or a capture device into pieces of PCM, through one of two back
 * ends. Standard input and plain open() go through mFile: sniff() looks at the first four bytes,
 * parseWav() walks the chunks to the first data byte, and readRaw() delivers the bytes from there.
 * Files given to openAny() and devices go through the library object in mInput, which read()
 * prefers whenever it is set. openAny() and openDevice() drop the previous input before they open
 * the next. Nothing seeks, so pipes work like files.
 */
#include "Wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vessik/speech/AudioInput.h>

#include "Text.h"

namespace rasr_cli {

namespace {

// WAV numbers are little-endian: the bytes 80 3E give 0x3E80, which is 16000. The bytes must be
// unsigned, or values from 0x80 up would be sign-extended.
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatAlaw = 6;
constexpr uint16_t kFormatMulaw = 7;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// A data size this large (or 0) is what recorders write when they cannot seek back to fill in
// the real size, e.g. arecord writing to a pipe: the data then runs to the end of the input.
constexpr uint32_t kUnknownSizeFrom = 0x7FFFF000u;
// The size comes from the file and decides how much readFmt allocates, so it is bounded first.
constexpr uint32_t kMaxFmtChunk = 4096;

// PCM has no case because checkPcm asks for a name only when the tag is something else.
std::string formatName(uint16_t tag) {
    switch (tag) {
        case kFormatFloat:
            return "IEEE float";
        case kFormatAlaw:
            return "A-law";
        case kFormatMulaw:
            return "mu-law";
        default:
            return "format tag " + std::to_string(tag);
    }
}

// What rasr sends: 16-bit PCM, mono, at a rate above 0.
bool checkPcm(uint16_t tag, const AudioInfo& info, std::string& error) {
    // The tag is checked before the sample size so that the message names the real obstacle: 8-bit
    // A-law is reported as A-law, not as 8-bit samples.
    if (tag != kFormatPcm) {
        error =
            "WAV audio is " + formatName(tag) +
            ", not PCM; rasr sends 16-bit PCM (convert: sox IN -e signed-integer -b 16 OUT.wav)";
        return false;
    }
    if (info.bitsPerSample != 16) {
        error = "WAV audio has " + std::to_string(info.bitsPerSample) +
                "-bit samples; rasr sends 16-bit PCM (convert: sox IN -b 16 OUT.wav)";
        return false;
    }
    if (info.channels != 1) {
        error = "WAV audio has " + std::to_string(info.channels) +
                " channels; the service takes mono (convert: sox IN -c 1 OUT.wav)";
        return false;
    }
    if (info.sampleRate == 0) {
        error = "WAV header gives a sample rate of 0";
        return false;
    }
    return true;
}

}  // namespace

// The sample rate must match exactly: 44100 Hz mono gives "", although checkPcm accepts it.
std::string serviceAudioFormat(const AudioInfo& info) {
    if (info.bitsPerSample != 16 || info.channels != 1) return "";
    if (info.sampleRate == 16000) return "pcm16k16bit";
    if (info.sampleRate == 8000) return "pcm8k16bit";
    return "";
}

std::string defaultProperty(const AudioInfo& info) {
    return info.sampleRate == 8000 ? "english_8k_general" : "english_16k_general";
}

AudioSource::AudioSource() = default;
AudioSource::~AudioSource() {
    reset();
}

// Back to the state of a new object. Standard input is never closed here, because mOwnsFile is
// false for it. Clearing mBounded and mPending matters as much as closing: left over, they would
// cut short or prefix the next input.
void AudioSource::reset() {
    if (mFile && mOwnsFile) std::fclose(mFile);
    mFile = nullptr;
    mOwnsFile = false;
    mInfo = AudioInfo{};
    mPending.clear();
    mRemaining = 0;
    mBounded = false;
    mInput.reset();
    mIsDevice = false;
}

// Hands out the sniffed bytes first, then the file: with 4 pending and n = 4096, 4 come from
// mPending and 4092 from fread. fread keeps going until it has the full count, so a short result
// means the end or a read error, not a slow pipe.
size_t AudioSource::readRaw(char* buf, size_t n) {
    size_t got = 0;
    if (!mPending.empty()) {
        got = std::min(n, mPending.size());
        std::memcpy(buf, mPending.data(), got);
        mPending.erase(0, got);
    }
    if (got < n && mFile) got += std::fread(buf + got, 1, n - got, mFile);
    return got;
}

bool AudioSource::open(const std::string& path, uint32_t rawRate, std::string& error) {
    const bool fromStdin = path == "-";
    const std::string name = fromStdin ? "standard input" : shortened(path, kPathLimit);
    if (fromStdin) {
        mFile = stdin;
        mOwnsFile = false;
    } else {
        mFile = std::fopen(path.c_str(), "rb");
        if (!mFile) {
            error = name + ": " + std::strerror(errno);
            return false;
        }
        // From here a failure leaves the file in mFile; reset() or the destructor closes it.
        mOwnsFile = true;
    }
    struct stat st {};
    // On Linux, fopen can open a directory for reading and only the reads fail, so without this
    // check a directory would be reported as not a WAV file. When fstat itself fails, sniffing
    // decides.
    if (::fstat(fileno(mFile), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = name + " is a directory, not audio";
        return false;
    }
    if (!sniff(fromStdin, rawRate, error)) {
        error = name + error;
        return false;
    }
    return true;
}

// What the input starts with: a RIFF WAV header, another WAV flavour, or (from standard input
// only) raw PCM. On failure `error` continues the input's name.
bool AudioSource::sniff(bool fromStdin, uint32_t rawRate, std::string& error) {
    char magic[4];
    const size_t got = readRaw(magic, sizeof magic);
    // `got` is tested first because an input shorter than four bytes leaves the rest of `magic`
    // unset.
    if (got == sizeof magic && std::memcmp(magic, "RIFF", 4) == 0) {
        if (!parseWav(error)) {
            error = ": " + error;
            return false;
        }
        return true;
    }
    if (got == sizeof magic &&
        (std::memcmp(magic, "RIFX", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0)) {
        error =
            ": " + std::string(magic, 4) +
            " WAV files are not supported; rasr takes little-endian RIFF WAV (16-bit PCM, mono)";
        return false;
    }
    if (!fromStdin) {
        error =
            ": not a WAV file (no RIFF header); rasr takes 16-bit PCM mono WAV files, or raw "
            "16-bit little-endian PCM on standard input (-)";
        return false;
    }
    // For raw PCM these bytes are already samples, and a pipe cannot be rewound, so readRaw gives
    // them out again. Empty input passes too: `got` is 0 and the first read returns 0.
    mPending.assign(magic, got);
    mInfo = AudioInfo{};
    mInfo.sampleRate = rawRate;
    mInfo.fromWav = false;
    return true;
}

// The chunks after "RIFF", up to the data chunk: fmt read, others skipped.
bool AudioSource::parseWav(std::string& error) {
    // The four bytes after "RIFF" are the overall size, which is not used; the chunk sizes alone
    // guide the walk.
    unsigned char head[8];
    if (readRaw(reinterpret_cast<char*>(head), 8) != 8) {
        error = "truncated WAV header";
        return false;
    }
    if (std::memcmp(head + 4, "WAVE", 4) != 0) {
        error = "a RIFF file, but not WAVE audio";
        return false;
    }
    bool haveFmt = false;
    uint16_t tag = 0;
    mInfo = AudioInfo{};
    mInfo.fromWav = true;
    for (;;) {
        unsigned char chunk[8];
        if (readRaw(reinterpret_cast<char*>(chunk), 8) != 8) {
            error =
                haveFmt ? "no data chunk in the WAV file" : "truncated WAV header (no fmt chunk)";
            return false;
        }
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!readFmt(size, tag, error)) return false;
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The format must be known by now: the walk ends at the data chunk and cannot come
            // back for a later fmt chunk.
            if (!haveFmt) {
                error = "WAV data chunk before its fmt chunk";
                return false;
            }
            startData(size);
            return checkPcm(tag, mInfo, error);
        } else if (!skipChunk(std::string(reinterpret_cast<char*>(chunk), 4), size, error)) {
            return false;
        }
    }
}

bool AudioSource::readFmt(uint32_t size, uint16_t& tag, std::string& error) {
    // 16 bytes is the least that holds the fields below, the last of which ends at offset 15.
    if (size < 16 || size > kMaxFmtChunk) {
        error = "malformed WAV fmt chunk (size " + std::to_string(size) + ")";
        return false;
    }
    // Chunks are padded to an even length, and the pad byte is not in `size`: for 17, 18 bytes are
    // read. Otherwise the next chunk header would be read one byte off.
    std::string fmt(size + (size & 1), '\0');
    if (readRaw(&fmt[0], fmt.size()) != fmt.size()) {
        error = "truncated WAV fmt chunk";
        return false;
    }
    const auto* f = reinterpret_cast<const unsigned char*>(fmt.data());
    tag = le16(f);
    mInfo.channels = le16(f + 2);
    mInfo.sampleRate = le32(f + 4);
    mInfo.bitsPerSample = le16(f + 14);
    // A chunk under 40 bytes has no complete sub-format, so the tag becomes 0, which checkPcm then
    // refuses.
    if (tag == kFormatExtensible) {
        // The sub-format GUID starts with the format tag it stands for.
        tag = size >= 40 ? le16(f + 24) : 0;
    }
    return true;
}

// A known size bounds read(), so chunks after the data are not taken for samples. Otherwise
// mBounded stays false and dataBytes 0.
void AudioSource::startData(uint32_t size) {
    if (size != 0 && size < kUnknownSizeFrom) {
        mInfo.dataBytes = size;
        mRemaining = size;
        mBounded = true;
    }
}

// Any chunk but fmt and data (LIST, fact, ...) is skipped, with its pad byte.
bool AudioSource::skipChunk(const std::string& id, uint32_t size, std::string& error) {
    // Computed in 64 bits, since 0xFFFFFFFF plus its pad byte would wrap to 0 in 32.
    uint64_t skip = static_cast<uint64_t>(size) + (size & 1);
    char buf[4096];
    while (skip > 0) {
        const size_t n = readRaw(buf, static_cast<size_t>(std::min<uint64_t>(skip, sizeof buf)));
        if (n == 0) {
            error = "truncated WAV file (in a " + id + " chunk)";
            return false;
        }
        skip -= n;
    }
    return true;
}

// `max` should be even: with 3, three bytes are consumed and two returned.
size_t AudioSource::read(std::string& out, size_t max) {
    if (mInput) return mInput->read(out, max);
    out.resize(max);
    size_t want = max;
    if (mBounded) want = static_cast<size_t>(std::min<uint64_t>(want, mRemaining));
    size_t got = want ? readRaw(&out[0], want) : 0;
    // Counted before the odd byte is dropped, because that byte has left the input too.
    if (mBounded) mRemaining -= got;
    if (got & 1) --got;
    out.resize(got);
    return got;
}

std::string AudioSource::readAll(size_t limit, bool& overLimit) {
    std::string all, piece;
    while (all.size() < limit && read(piece, std::min<size_t>(1 << 16, limit - all.size())) > 0) {
        all += piece;
    }
    // The probe asks for a whole sample, since read() would trim a single byte to nothing. It runs
    // only when the limit was reached, and the probed sample is not returned.
    overLimit = all.size() >= limit && read(piece, 2) > 0;
    return all;
}

}  // namespace rasr_cli

namespace rasr_cli {

// `rawRate` matters only for standard input and `rate` only for files.
bool AudioSource::openAny(const std::string& path, uint32_t rawRate, uint32_t rate,
                          std::string& error) {
    reset();
    if (path == "-") return open(path, rawRate, error);
    return openConverted(path, shortened(path, kPathLimit), rate, error);
}

bool AudioSource::openConverted(const std::string& path, const std::string& name, uint32_t rate,
                                std::string& error) {
    mInput = com::vessik::speech::AudioInput::openFile(path, rate, error);
    if (!mInput) {
        // The library names the file as given; messages show long names cut.
        if (error.compare(0, path.size(), path) == 0) error = name + error.substr(path.size());
        return false;
    }
    mInfo = AudioInfo{};
    // Taken from the opened input, not from `rate`, which may be 0 to leave the choice open.
    mInfo.sampleRate = mInput->rate();
    return true;
}

// mIsDevice is set only after success, so a failed open leaves an empty source.
bool AudioSource::openDevice(const std::string& name, uint32_t rate, std::string& error) {
    reset();
    mInput = com::vessik::speech::AudioInput::openDevice(name, rate, error);
    if (!mInput) return false;
    mIsDevice = true;
    mInfo = AudioInfo{};
    mInfo.sampleRate = rate;
    return true;
}

// Input read through mFile has no such counter, hence 0; peak() and readError() fall back in the
// same way.
uint64_t AudioSource::overruns() const {
    return mInput ? mInput->overruns() : 0;
}

double AudioSource::peak() const {
    return mInput ? mInput->peak() : 0;
}

std::string AudioSource::readError() const {
    return mInput ? mInput->error() : std::string();
}

}  // namespace rasr_cli
