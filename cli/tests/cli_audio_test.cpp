// rasr stream and rasr recognize with audio that is not already in the service's format: files
// converted on the way (against the pocketsphinx engine, re-encoded with sox), the microphone
// (ALSA's file plugin stands in for one), and bad input, which is named and never sent.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedOutput.h"
#include "Commands.h"
#include "RasrEnvironment.h"
#include "WavWriter.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/WordErrorRate.h"

using namespace rasr_cli;
using rasr_cli_test::drain;
using rasr_cli_test::pcmWav;
using rasr_cli_test::Result;
using rasr_cli_test::writeFile;
using rasr_test::probeText;
using rasr_test::silence;
using rasr_test::speech;

namespace {

// Splits at white space and drops the sentence markers, so that the reference and the recognised
// text are compared by their words alone.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        if (t != "<s>" && t != "</s>") w.push_back(t);
    return w;
}

bool haveSox() {
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

// The arguments go through the shell unquoted, so a path with a space in it would be split.
bool sox(const std::string& args) {
    return std::system(("sox -q " + args + " 2>/dev/null").c_str()) == 0;
}

// Gives the ALSA configuration a full path to the test's files; "." if the directory cannot be
// read.
std::string here() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : ".";
}

}  // namespace

// Calls the commands as functions in this process, against the fixture's emulator, which also
// records the connections and requests that reach it.
class RasrAudio : public EmulatorFixture {
  protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        // Must come before the token is set, since RASR_TOKEN is among the variables it clears.
        rasr_cli_test::clearRasrEnvironment();
        ::setenv("RASR_TOKEN", token().c_str(), 1);
    }

    // Each call gets fresh temporary streams. They are read back only after the command returns,
    // and drain() closes them, which also deletes them.
    Result run(const std::function<int(const std::vector<std::string>&, const Io&)>& command,
               const std::vector<std::string>& args) {
        Io io;
        io.out = std::tmpfile();
        io.err = std::tmpfile();
        io.outIsTerminal = false;
        Result r;
        r.status = command(args, io);
        r.out = drain(io.out);
        r.err = drain(io.err);
        return r;
    }

    // Puts the emulator's address, project and CA file before the test's own arguments. Streaming
    // needs the WebSocket host, recognize the HTTPS base.
    std::vector<std::string> endpoint(std::vector<std::string> more, bool websocket = true) {
        std::vector<std::string> args = {"--service-host", websocket ? wssHost() : httpsBase(),
                                         "--project",      project(),
                                         "--ca",           caFile()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A capture device "mic" that reads `raw` (16-bit mono, 16 kHz) and then silence: ALSA's
    // file plugin over its null device, in a configuration of this test's own.
    void microphoneHearing(const std::string& raw) {
        // ALSA reads the file named by ALSA_CONFIG_PATH in place of the system's configuration, so
        // a test sees the same devices whatever the machine has. The call must precede the command
        // that opens the device.
        writeFile("mic.raw", raw);
        writeFile("asound.conf",
                  "pcm.mic {\n  type file\n  slave.pcm { type null }\n"
                  "  file \"/dev/null\"\n  infile \"" +
                      here() + "/mic.raw\"\n  format \"raw\"\n}\n");
        ::setenv("ALSA_CONFIG_PATH", (here() + "/asound.conf").c_str(), 1);
    }
};

TEST_F(RasrAudio, BadAudioGetsOneLineAndNothingIsSent) {
    const std::string pcm = speech(500);
    const std::string good = pcmWav(pcm);
    ::mkdir("clips", 0700);
    writeFile("empty.mp3", "");
    writeFile("notes.flac", "these are notes, not audio; nothing here decodes as any format");
    // The header stays whole and still announces all the data: 500 ms is 16000 bytes, the file
    // 16044, and the cut at 8022 leaves 7978 of them.
    writeFile("cut.wav", good.substr(0, good.size() / 2));
    // Well formed apart from its format tag, so the codec is the only ground for refusing it.
    writeFile("odd-codec.wav",
              rasr_cli_test::riff(
                  rasr_cli_test::chunk("fmt ", rasr_cli_test::fmtBody(0x1234, 1, 16000, 16)) +
                  rasr_cli_test::chunk("data", pcm)));
    // Defines "mic" alone, which makes "nosuch" a name the configuration lacks.
    microphoneHearing(pcm);
    struct Case {
        const char* name;
        // A plain function pointer, so that the loop below can compare it with runStream to choose
        // the endpoint.
        int (*command)(const std::vector<std::string>&, const Io&);
        std::vector<std::string> args;
        int status;
        std::string errPart;
    };
    // The last two cases name files that are never created: the combination of options is to be
    // refused, whatever the file holds.
    std::vector<Case> cases = {
        {"zero-length", runStream, {"empty.mp3"}, kExitUsage, "empty.mp3: an empty file, no audio"},
        {"directory", runStream, {"clips"}, kExitUsage, "clips is a directory, not audio"},
        {"not audio", runStream, {"notes.flac"}, kExitUsage, "notes.flac: not audio that rasr"},
        {"truncated", runStream, {"cut.wav"}, kExitUsage, "cut.wav: truncated WAV"},
        {"unknown codec", runStream, {"odd-codec.wav"}, kExitUsage, "odd-codec.wav: not audio"},
        {"recognize truncated", runRecognize, {"cut.wav"}, kExitUsage, "cut.wav: truncated WAV"},
        {"no such device",
         runStream,
         {"--mic", "--device", "nosuch"},
         kExitUsage,
         "capture device nosuch: no such capture device"},
        {"microphone and a file", runStream, {"--mic", "clip.wav"}, kExitUsage, "not both"},
        {"device without --mic", runStream, {"--device", "mic", "x.wav"}, kExitUsage, "--mic"},
    };
    // Only this case needs sox; without it the others still run. The tone lasts 61 s, one more
    // than the 60 s limit.
    if (haveSox()) {
        ASSERT_TRUE(sox("-n -r 44100 -c 2 minute.flac synth 61 sine 300 vol 0.3"));
        cases.push_back({"recognize over the limit",
                         runRecognize,
                         {"minute.flac"},
                         kExitUsage,
                         "minute.flac: more than 60 s of audio"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The emulator serves all the cases, so its counts are taken before each one and must be
        // the same after it.
        const size_t connections = emulator().connections().size();
        const size_t requests = emulator().httpRequests().size();
        Result r = run(c.command, endpoint(c.args, c.command == runStream));
        EXPECT_EQ(r.status, c.status) << r.err;
        // The first newline must be the last character. Empty output would pass here too, as both
        // sides wrap to the same value, but the check for the expected text then fails.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(emulator().connections().size(), connections) << "bad input reached the service";
        EXPECT_EQ(emulator().httpRequests().size(), requests) << "bad input reached the service";
    }
}

TEST_F(RasrAudio, MicrophoneStreamsWhatTheDeviceCaptures) {
    const std::string said = speech(700);
    microphoneHearing(said + silence(800));
    // The silence after it ends the sentence (the vad tail is 500 ms), and with it the
    // recognition: what the device captured is what the service heard.
    Result r =
        run(runStream, endpoint({"--mic", "--device", "mic", "--text", "--mode", "sentence"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // The sentence closes 500 ms into the 800 ms of silence, so the expected text covers 1200 ms
    // of audio and not the remaining 300.
    EXPECT_EQ(r.out, probeText(said + silence(500)) + "\n");
    EXPECT_NE(r.err.find("; 0 capture overruns; "), std::string::npos) << r.err;
    ASSERT_FALSE(emulator().connections().empty());
    // The first text message of the connection names the audio format; at() throws if none was
    // sent.
    EXPECT_NE(emulator().connections().back().texts.at(0).find("\"pcm16k16bit\""),
              std::string::npos);
}

TEST_F(RasrAudio, EightKilohertzPropertyGetsEightKilohertzAudio) {
    // 1.6 s at 16 kHz, resampled for the 8 kHz property: the probe engine counts the bytes of
    // the sentence, which runs to END.
    writeFile("wide.wav", pcmWav(speech(1000) + silence(600)));
    Result r = run(runStream,
                   endpoint({"--fast", "--text", "--property", "english_8k_general", "wide.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    ASSERT_FALSE(emulator().connections().empty());
    EXPECT_NE(emulator().connections().back().texts.at(0).find("\"pcm8k16bit\""),
              std::string::npos);
    size_t bytes = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "bytes=%zu", &bytes), 1) << r.out;
    // 1.6 s * 8000 samples * 2 bytes is 25600; audio sent without resampling would give about
    // 51200. The margin of 400 bytes is 25 ms, for what the conversion adds or drops at the edges.
    EXPECT_NEAR(static_cast<double>(bytes), 25600.0, 400.0) << r.out;
}

// The LibriVox clips from Debian's pocketsphinx-testdata, re-encoded with sox into what users
// have, recognise about as well as the originals (over all three clips, one word is about 0.02).
TEST_F(RasrAudio, ReencodedRecordingsRecogniseAsWellAsTheOriginals) {
    const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/";
    const std::vector<std::string> clips = {"sense_and_sensibility_01_austen_64kb-0870",
                                            "sense_and_sensibility_01_austen_64kb-0880",
                                            "sense_and_sensibility_01_austen_64kb-0890"};
    struct stat st {};
    // The first clip stands for the whole package.
    if (::stat((dir + clips[0] + ".wav").c_str(), &st) != 0) {
        GTEST_SKIP() << "pocketsphinx-testdata is absent";
    }
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    // Filled in the order of the clips, the same order in which the recognised words are
    // collected, since the two lists are compared as one sequence.
    std::vector<std::string> reference;
    for (const std::string& clip : clips) {
        std::ifstream tr(dir + "transcription");
        for (std::string line; std::getline(tr, line);) {
            if (line.find(clip) == std::string::npos) continue;
            // Keeps the text before the parenthesis and drops the rest of the line.
            for (const std::string& w : words(line.substr(0, line.find('('))))
                reference.push_back(w);
        }
    }
    // Guards against a transcription file that no longer matches the clip names: an error rate
    // over few or no words would say nothing.
    ASSERT_GT(reference.size(), 30u);
    // Real speech needs a real recogniser rather than the probe engine. The token is exported
    // again because the emulator has been restarted.
    restart([](rasr_emulator::Config& cfg) { cfg.engine = rasr_emulator::Engine::Pocketsphinx; });
    ::setenv("RASR_TOKEN", token().c_str(), 1);

    // The word error rate over the clips, each made by `make` (from the original's path).
    auto werOf = [&](const std::function<std::string(const std::string&, size_t)>& make) {
        // Pools the words of all clips, so the result is one rate over the whole text and not an
        // average of three.
        std::vector<std::string> heard;
        for (size_t i = 0; i < clips.size(); ++i) {
            const std::string file = make(dir + clips[i] + ".wav", i);
            Result r = run(runStream, endpoint({"--fast", "--text", "--mode", "continue", file}));
            EXPECT_EQ(r.status, kExitOk) << file << ": " << r.err;
            for (const std::string& w : words(r.out)) heard.push_back(w);
        }
        return rasr_test::wordErrorRate(reference, heard);
    };
    // The untouched originals take the same path through the tool, so the comparison measures the
    // conversion and not the recogniser.
    const double base = werOf([](const std::string& original, size_t) { return original; });
    // Output name and sox options; sox picks the container from the name's extension.
    const std::vector<std::pair<std::string, std::string>> encodings = {
        {"cd.wav", "-r 44100 -c 2 -b 16"}, {"float48k.wav", "-r 48000 -e floating-point -b 32"},
        {"clip.flac", "-r 44100 -c 2"},    {"clip.ogg", "-r 48000 -c 2"},
        {"clip.mp3", "-r 44100 -c 2"},
    };
    for (const auto& [name, options] : encodings) {
        SCOPED_TRACE(name);
        const double wer = werOf([&](const std::string& original, size_t i) {
            // The index keeps the clips apart: 0-clip.mp3, 1-clip.mp3, 2-clip.mp3.
            const std::string file = std::to_string(i) + "-" + name;
            EXPECT_TRUE(sox(original + " " + options + " " + file)) << "sox cannot write " << file;
            return file;
        });
        // With one word worth about 0.02, two more wrong words than the originals still pass and
        // three do not.
        EXPECT_LE(wer, base + 0.05) << "the originals' WER is " << base;
    }
}
