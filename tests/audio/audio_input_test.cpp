// vessik_speech_audio: files of any format converted to the service's PCM, the conversions on
// their own, bad input named in one line, and capture through ALSA's file plugin, which stands in
// for a microphone without hardware. Reference files are made with sox (skipped without it).

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <vessik/speech/AudioInput.h>

#include "../../audio/Pcm16.h"

using com::vessik::speech::AudioInput;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // a test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lowest `bytes` bytes of `v`, least significant first, as WAV stores its numbers: le(16, 4)
// is 10 00 00 00 in hex.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// A PCM WAV of 16-bit `samples` (interleaved when `channels` > 1).
std::string wav(const std::string& samples, uint32_t rate, uint16_t channels) {
    // The fields add up to 16 bytes (2 + 2 + 4 + 4 + 2 + 2), the chunk size written before them.
    // With the RIFF header this puts the data length at offset 40 and the samples at 44.
    const std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) +
                            le(channels * 2u, 2) + le(16, 2);
    const std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" +
                             le(static_cast<uint32_t>(samples.size()), 4) + samples;
    return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// Samples no resampler or dither would leave as they are.
std::string jagged(size_t count) {
    std::string pcm;
    uint32_t x = 12345;
    for (size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every run and
        // platform.
        x = x * 1103515245u + 12345u;
        pcm += le((x >> 8) & 0xFFFF, 2);
    }
    return pcm;
}

// Reads little-endian 16-bit samples; an odd last byte is ignored.
std::vector<int> samplesOf(const std::string& pcm) {
    std::vector<int> s;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Each byte goes through unsigned char first, or a negative low byte would spread its sign
        // bits over the high one. FF FF becomes 65535 and then -1.
        s.push_back(static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8))));
    }
    return s;
}

// Stops at the first read that gives nothing. That alone does not tell the end of the audio from a
// failure, which is why tests also look at error().
std::string readAll(AudioInput& in, size_t piece = 3200) {
    std::string all, got;
    while (in.read(got, piece) > 0) {
        EXPECT_LE(got.size(), piece);
        all += got;
    }
    return all;
}

bool haveSox() {
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

// `args` goes through the shell, so file names here must need no quoting. sox's own messages are
// discarded and only success or failure comes back.
bool sox(const std::string& args) {
    return std::system(("sox -q " + args + " 2>/dev/null").c_str()) == 0;
}

// The frequency of a steady tone, from its rising crossings (with hysteresis, so that the
// near-silence a codec pads with does not count).
double toneHz(const std::vector<int>& s, double rate) {
    size_t first = 0, last = 0, crossings = 0;
    bool low = false;
    for (size_t i = 0; i < s.size(); ++i) {
        // A crossing counts only after the signal has been below -2000, so small wobbles around
        // zero add none.
        if (s[i] < -2000) low = true;
        if (low && s[i] > 2000) {
            low = false;
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    // n crossings span n - 1 periods: 3 crossings over 200 samples at 16000 Hz give 2 * 16000 /
    // 200 = 160 Hz. Fewer than two give 0, which also avoids dividing by zero.
    return crossings < 2 ? 0 : (crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace

TEST(AudioInput, ServiceFormatFilesPassThroughSampleForSample) {
    // 4801 samples are 9602 bytes, three pieces of 3200 and 2 bytes over, so the end does not fall
    // on a piece boundary.
    const std::string pcm = jagged(4801);
    writeFile("mono16k.wav", wav(pcm, 16000, 1));
    std::string error;
    auto in = AudioInput::openFile("mono16k.wav", 16000, error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(readAll(*in), pcm);
    EXPECT_EQ(in->error(), "");
    EXPECT_EQ(in->description(), "WAV (Microsoft) (Signed 16 bit PCM), 16000 Hz, 1 channel");

    // Two equal channels downmix to the very same samples.
    std::string stereo;
    // Writes each two-byte sample twice, once per channel; the average of two equal samples is
    // that sample.
    for (size_t i = 0; i < pcm.size(); i += 2) stereo += pcm.substr(i, 2) + pcm.substr(i, 2);
    writeFile("stereo16k.wav", wav(stereo, 16000, 2));
    in = AudioInput::openFile("stereo16k.wav", 16000, error);
    ASSERT_TRUE(in) << error;
    // A different piece size must not change the samples.
    EXPECT_EQ(readAll(*in, 1000), pcm);
}

// `file` holds one second of 440 Hz at half scale: what comes out at `rate` must too.
void expectTheTone(const std::string& file, unsigned rate) {
    std::string error;
    auto in = AudioInput::openFile(file, rate, error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(in->rate(), rate);
    const std::vector<int> s = samplesOf(readAll(*in));
    EXPECT_EQ(in->error(), "");
    // Lossy codecs add a little padding at either end.
    EXPECT_GE(s.size(), rate * 99 / 100);
    // For 16000 Hz the two limits are 15840 and 16960 samples, for 8000 Hz 7920 and 8480.
    EXPECT_LE(s.size(), rate * 106 / 100);
    EXPECT_NEAR(toneHz(s, rate), 440.0, 4.0);
    int peak = 0;
    for (int v : s) peak = std::max(peak, std::abs(v));
    // Half of full scale is 16384; the tolerance of about a tenth leaves room for lossy codecs and
    // resampling.
    EXPECT_NEAR(peak, 16384, 1600) << "the level survives the downmix";
}

TEST(AudioInput, ConvertsOtherFormatsRatesAndChannelsToTheServiceFormat) {
    // Without sox the test is skipped, not failed.
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    struct Case {
        const char* file;
        const char* soxOutput;
        unsigned rate;
    };
    // `rate` is what the test asks of AudioInput, not the file's own. The cases go down from
    // 48000, 44100 and 16000 Hz and up from 11025 Hz, with one and two channels and several sample
    // formats.
    const std::vector<Case> cases = {
        {"cd.wav", "-r 44100 -c 2 -b 16", 16000},
        {"float48k.wav", "-r 48000 -c 1 -e floating-point -b 32", 16000},
        {"tone.flac", "-r 44100 -c 2", 16000},
        {"tone.ogg", "-r 48000 -c 2", 16000},
        {"tone.mp3", "-r 44100 -c 2", 16000},
        {"phone.wav", "-r 16000 -c 1 -b 24", 8000},
        {"up.wav", "-r 11025 -c 1 -b 16", 16000},
    };
    for (const Case& c : cases) {
        // Names the file in any failure reported from inside expectTheTone.
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(
            sox(std::string("-n ") + c.soxOutput + " " + c.file + " synth 1 sine 440 vol 0.5"))
            << "sox cannot write " << c.file;
        expectTheTone(c.file, c.rate);
    }
}

// Opus in Ogg, as browsers record it (sox cannot write it; libsndfile can).
TEST(AudioInput, ReadsOggOpus) {
    // Zeroed first; for writing, libsndfile needs the rate, channels and format filled in.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
    SNDFILE* out = sf_open("tone.opus", SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames;
    for (int i = 0; i < 48000; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
        // The same value goes in twice, for left and right, so the 48000 frames take 96000 floats.
        frames.push_back(v);
        frames.push_back(v);
    }
    // sf_writef_float counts frames, not single floats, so 48000 is one second of both channels.
    ASSERT_EQ(sf_writef_float(out, frames.data(), 48000), 48000);
    // Closing completes the file, so it must come before the file is read back.
    sf_close(out);
    expectTheTone("tone.opus", 16000);
}

TEST(AudioInput, SampleConversionsRoundClipAndAverage) {
    // Half scale is 0.5 * 32768 = 16384. 1.0 would be 32768, one more than fits, and clips to
    // 32767, as 2.0 does. NaN is expected as -32768. The last value scales to about 0.505, which
    // rounds up to 1 where truncation would give 0.
    const std::vector<float> in = {
        0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, std::nanf(""), 1.0f / 65536 * 1.01f};
    std::string pcm;
    com::vessik::speech::internal::appendPcm16(in.data(), in.size(), pcm);
    EXPECT_EQ(samplesOf(pcm),
              (std::vector<int>{0, 16384, -16384, 32767, -32768, 32767, -32768, -32768, 1}));
    EXPECT_DOUBLE_EQ(com::vessik::speech::internal::peakOf(pcm), 1.0);

    // Three frames of two channels, averaging to (1 + 0) / 2 = 0.5, (0.25 + 0.75) / 2 = 0.5 and
    // -1. These are exact in binary, so the test can compare with ==.
    const std::vector<float> frames = {1.0f, 0.0f, 0.25f, 0.75f, -1.0f, -1.0f};
    std::vector<float> mono;
    com::vessik::speech::internal::downmix(frames.data(), 3, 2, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.5f, -1.0f}));
}

TEST(AudioInput, BadFilesGetOneLineNamingTheFileAndTheReason) {
    ::mkdir("recordings", 0700);
    const std::string good = wav(jagged(16000), 16000, 1);
    writeFile("text.wav", "just some text that is not audio at all, but long enough to sniff");
    writeFile("empty.flac", "");
    // 30 bytes end inside the format chunk, which runs from offset 20 to 36.
    writeFile("header.wav", good.substr(0, 30));
    // Half of 32044 bytes keeps the header whole, but it promises 32000 bytes of samples and only
    // 15978 follow.
    writeFile("cut.wav", good.substr(0, good.size() / 2));
    struct Case {
        const char* path;
        unsigned rate;
        const char* reason;
    };
    // The last case pairs a file that is not audio with a bad rate and expects the complaint about
    // the rate, so that one must win.
    std::vector<Case> cases = {
        {"text.wav", 16000, "text.wav: not audio that rasr reads"},
        {"empty.flac", 16000, "empty.flac: an empty file, no audio"},
        {"recordings", 16000, "recordings is a directory, not audio"},
        {"absent.mp3", 16000, "absent.mp3: No such file or directory"},
        {"header.wav", 16000, "header.wav: not audio that rasr reads"},
        {"cut.wav", 16000, "cut.wav: truncated WAV"},
        {"text.wav", 44100, "text.wav: the service takes 16000 or 8000 Hz, not 44100"},
    };
    // The cases above need no sox and run either way; only the cut FLAC and Ogg files depend on
    // it.
    if (haveSox()) {
        for (const char* kind : {"flac", "ogg"}) {
            const std::string whole = std::string("long.") + kind, cut = std::string("cut.") + kind;
            ASSERT_TRUE(sox("-n -r 44100 -c 1 " + whole + " synth 3 sine 440 vol 0.5"));
            const std::string bytes = readFile(whole);
            writeFile(cut, bytes.substr(0, bytes.size() / 2));
        }
        cases.push_back({"cut.flac", 16000, "cut.flac: truncated FLAC"});
        // Cut before its first audio page.
        cases.push_back(
            {"cut.ogg", 16000, "cut.ogg: OGG (OGG Container format) file with no audio"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(AudioInput::openFile(c.path, c.rate, error));
        // rfind from position 0 matches only at the start, so the message may go on after the
        // reason.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(AudioInput, WavOfUnknownLengthRunsToTheEndOfTheFile) {
    // What a recorder writing to a pipe leaves: no length in the header.
    const std::string pcm = jagged(3000);
    std::string bytes = wav(pcm, 8000, 1);
    // Offset 40 holds the data length. The new value is far more than the 6000 bytes that follow,
    // yet it must not be taken for a truncated file.
    bytes.replace(40, 4, le(0x7FFFFFFF, 4));
    writeFile("piped.wav", bytes);
    std::string error;
    // Rate 0 asks for no particular rate, so the file's 8000 Hz is kept and the samples come back
    // unchanged.
    auto in = AudioInput::openFile("piped.wav", 0, error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(in->rate(), 8000u) << "its own rate, one the service takes";
    EXPECT_EQ(readAll(*in), pcm);
}

class AlsaCapture : public ::testing::Test {
  protected:
    // A capture device "mic" that reads `raw` (16-bit mono at 16 kHz) through ALSA's file
    // plugin on top of the null device; the configuration is this test's alone.
    void SetUp() override {
        char cwd[4096];
        // The configuration names mic.raw by its full path where the working directory can be
        // read, and relative to "." otherwise.
        const std::string dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
        writeFile("mic.raw", raw);
        writeFile("asound.conf",
                  "pcm.mic {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
                  "  infile \"" +
                      dir + "/mic.raw\"\n  format \"raw\"\n}\n");
        ::setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
    }
    // 8000 samples are 16000 bytes, half a second. As a member it is filled before SetUp writes it
    // to mic.raw.
    const std::string raw = jagged(8000);
};

TEST_F(AlsaCapture, DeviceGivesTheCapturedSamplesInPieces) {
    std::string error;
    auto in = AudioInput::openDevice("mic", 16000, error);
    ASSERT_TRUE(in) << error;
    std::string got, piece;
    // The 16000 bytes take exactly five reads of 3200. The assertion leaves the test on a short
    // read, so a failing device cannot keep the loop running.
    while (got.size() < raw.size()) {
        ASSERT_EQ(in->read(piece, 3200), 3200u) << in->error();
        got += piece;
    }
    EXPECT_EQ(got.substr(0, raw.size()), raw);
    EXPECT_EQ(in->overruns(), 0u);
}

TEST_F(AlsaCapture, MissingDeviceIsNamedInOneLine) {
    std::string error;
    // The test's own configuration defines only "mic", so this name is missing whatever devices
    // the machine has.
    EXPECT_FALSE(AudioInput::openDevice("nosuch", 16000, error));
    // Compares the whole message, where the file tests check only its beginning.
    EXPECT_EQ(error, "capture device nosuch: no such capture device (arecord -L lists them)");
}
