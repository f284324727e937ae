// A real recogniser through repeated drops: the LibriVox clips of Debian's pocketsphinx-testdata,
// one after the other, streamed with the continuity policy while the service drops the
// connection every 12 to 16 seconds; the transcript is as good as the same run's without drops
// (the replay makes the sentences the drops cut whole again).

#include <vessik/speech/RAsrClient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"
#include "support/WordErrorRate.h"

namespace {

using com::vessik::speech::_CONTINUE;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::RAsrClient;

const std::string kClipDir = "/usr/share/pocketsphinx/test/data/librivox";

// Keeps just the spoken words, so that both sides of the error rate are counted alike: "<s> he was
// </s>" gives "he" and "was", and a token opening with a parenthesis is dropped too. Extraction
// with >> never yields an empty token, so front() always has a character to read.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) {
        if (t != "<s>" && t != "</s>" && t.front() != '(') w.push_back(t);
    }
    return w;
}

// A file that cannot be opened reads as an empty string; the test's size and find assertions catch
// that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ContinuityPocketsphinx : public EmulatorFixture {
  protected:
    // The transcript of `pcm` streamed in 100 ms pieces, at most 10 s ahead of the finals.
    std::string transcribe(const std::string& pcm) {
        rasr_test::EventRecorder events;
        RAsrClient c("sphinx-continuity");
        c.init("", "", false, token(), project(), wssHost(), _CONTINUE);
        c.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT", "60",
                    "no");
        c.setCaFile(caFile());
        c.setMessageHandler(events.callback());
        c.setContinuity(ContinuityOptions());
        EXPECT_TRUE(c.start());
        // 3200 bytes are 100 ms at 16000 samples a second of two bytes each; the last piece may be
        // shorter.
        for (size_t at = 0; at < pcm.size(); at += 3200) {
            c.writeAudio(pcm.data() + at, std::min<size_t>(3200, pcm.size() - at));
            // The two minutes start afresh for each piece, so they bound one wait for finals and
            // not the whole stream.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            // 320000 bytes are 10 s of audio still held by the client.
            while (c.getContinuityStats().held > 320000) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    ADD_FAILURE() << "no final for two minutes at byte " << at;
                    return std::string();
                }
                // A write of zero bytes: the position in `pcm` stays where it is while waiting.
                c.writeAudio(pcm.data(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        c.send_end();
        c.close();
        // Each call overwrites the count, so after two runs it tells of the second one.
        replays = c.getContinuityStats().replays;
        std::string transcript;
        for (const rasr_test::Event& e : events.all()) {
            // The trailing space keeps the last word of one final apart from the first of the
            // next.
            if (e.text.rfind("FINAL ", 0) == 0) transcript += e.text.substr(6) + " ";
        }
        return transcript;
    }
    uint64_t replays = 0;
};

TEST_F(ContinuityPocketsphinx, DropsEveryFewSecondsCostNoAccuracy) {
    std::string pcm, reference;
    std::ifstream ids(kClipDir + "/fileids");
    if (!ids) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const std::string transcription = readFile(kClipDir + "/transcription");
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        // An id without a slash is kept whole: npos + 1 wraps to 0.
        const std::string name = id.substr(id.find_last_of('/') + 1);
        const std::string wav = readFile(kClipDir + "/" + name + ".wav");
        ASSERT_GT(wav.size(), 44u) << name;
        pcm += wav.substr(44) + rasr_test::silence(1000);  // 16 kHz, 16-bit, mono after the header
        // With both parentheses in the search, a name that is part of a longer one cannot match.
        // The reference text runs from the start of that line up to the parenthesis.
        const size_t line = transcription.find("(" + name + ")");
        ASSERT_NE(line, std::string::npos) << name;
        const size_t begin = transcription.rfind('\n', line);
        reference += transcription.substr(begin == std::string::npos ? 0 : begin + 1,
                                          line - (begin == std::string::npos ? 0 : begin + 1)) +
                     " ";
    }
    restart([](rasr_emulator::Config& c) { c.engine = rasr_emulator::Engine::Pocketsphinx; });
    const std::string clean = transcribe(pcm);
    const double cleanWer = rasr_test::wordErrorRate(words(reference), words(clean));

    rasr_emulator::Faults f;
    f.dropAfterMin = 120;  // messages of 100 ms (200 ms while held audio goes out)
    f.dropAfterMax = 160;
    f.dropKinds = "clean,reset";
    // Set only after the clean run, which has to stay free of drops to serve as the baseline.
    emulator().setFaults(f);
    const std::string dropped = transcribe(pcm);
    const double droppedWer = rasr_test::wordErrorRate(words(reference), words(dropped));

    // Without a replay in the second run, the comparison below would prove nothing about drops.
    EXPECT_GE(replays, 1u);
    // The margin is absolute: a clean rate of 0.200 allows up to 0.230.
    EXPECT_LE(droppedWer, cleanWer + 0.03) << "without drops: " << clean << "\nwith: " << dropped;
    std::printf("%zu s of audio, WER %.3f without drops, %.3f with drops (%llu replays)\n",
                pcm.size() / 32000, cleanWer, droppedWer, (unsigned long long)replays);
}

}  // namespace
