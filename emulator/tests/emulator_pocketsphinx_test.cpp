// The pocketsphinx engine on a real recording (Debian's pocketsphinx-testdata LibriVox clip):
// its word error rate has to stay close to what pocketsphinx's own batch decoder gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "support/EmulatorFixture.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/WordErrorRate.h"
#include "support/WsTestClient.h"

using namespace rasr_test;

namespace {

// Inputs shared by all the tests. kClip serves both as the stem of the WAV file and as the id that
// marks its line in the transcription file, so the two must keep matching.
const std::string kDataDir = "/usr/share/pocketsphinx/test/data/librivox";
const std::string kModelDir = "/usr/share/pocketsphinx/model/en-us";
const std::string kClip = "sense_and_sensibility_01_austen_64kb-0870";

// Splits on whitespace and lowercases. The sentence markers <s> and </s> are dropped, so neither
// they nor letter case count as word errors when a transcript is compared with a hypothesis.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        // Going through unsigned char matters: tolower on a negative char is undefined behaviour.
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (w != "<s>" && w != "</s>") out.push_back(w);
    }
    return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers check for
// emptiness.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The samples of a 16 kHz 16-bit mono WAV file: the "data" chunk.
std::string wavData(const std::string& path) {
    const std::string wav = readFile(path);
    // The first 12 bytes are "RIFF", a size and "WAVE"; chunks follow, each with a 4-byte id and a
    // 4-byte little-endian length. An empty or truncated file fails the loop condition and falls
    // through to the empty result.
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const std::string id = wav.substr(pos, 4);
        const uint32_t len =
            uint32_t(uint8_t(wav[pos + 4])) | uint32_t(uint8_t(wav[pos + 5])) << 8 |
            uint32_t(uint8_t(wav[pos + 6])) << 16 | uint32_t(uint8_t(wav[pos + 7])) << 24;
        // substr stops at the end of the file if the header claims more data than there is.
        if (id == "data") return wav.substr(pos + 8, len);
        // Chunks are padded to an even size: a length of 5 advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + len + (len & 1);
    }
    return std::string();
}

// Finds the line carrying the clip's id in parentheses and returns what precedes the last '('.
// Empty when the file or the clip is absent.
std::string reference(const std::string& clip) {
    std::ifstream f(kDataDir + "/transcription");
    std::string line;
    while (std::getline(f, line)) {
        if (line.find("(" + clip + ")") != std::string::npos)
            return line.substr(0, line.rfind('('));
    }
    return std::string();
}

// What /usr/bin/pocketsphinx_batch recognises in the clip with the same model.
std::string batchHypothesis(const std::string& clip) {
    // The temporary stream is closed at the end of this statement, so the control file is complete
    // on disk before the command reads it. Both batch files land in the current directory.
    std::ofstream("batch.ctl") << clip << "\n";
    // The decoder is told to skip the 44-byte WAV header, so the samples are read as raw audio.
    const std::string cmd = "pocketsphinx_batch -adcin yes -adchdr 44 -cepdir " + kDataDir +
                            " -cepext .wav -ctl batch.ctl -hyp batch.hyp -hmm " + kModelDir +
                            "/en-us -lm " + kModelDir + "/en-us.lm.bin -dict " + kModelDir +
                            "/cmudict-en-us.dict -logfn /dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    const std::string hyp = readFile("batch.hyp");
    // The hypothesis line ends with the clip id and a score in parentheses; cutting at the last
    // '(' leaves only the words.
    return hyp.substr(0, hyp.rfind('('));
}

class PocketsphinxTest : public EmulatorFixture {
  protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, so a machine without the recording or
        // the batch decoder reports skipped tests instead of failures.
        if (!std::filesystem::exists(kDataDir + "/" + kClip + ".wav") ||
            !std::filesystem::exists("/usr/bin/pocketsphinx_batch")) {
            GTEST_SKIP() << "pocketsphinx-testdata or pocketsphinx not installed";
        }
        rasr_emulator::Config c = defaultConfig();
        c.engine = rasr_emulator::Engine::Pocketsphinx;
        c.decoderThreads = 2;
        startWith(c);
    }

    // Uses EXPECT because ASSERT needs a void function; after a failed connect the caller still
    // gets a client, and its later checks fail.
    std::unique_ptr<WsTestClient> open(const std::string& mode) {
        auto c = std::make_unique<WsTestClient>();
        EXPECT_TRUE(
            c->connect(wssHost() + "/v1/p1/rasr/" + mode, {{"X-Auth-Token", token()}}, caFile()))
            << c->error();
        return c;
    }

    // Streams the clip in 100 ms messages, as a live source would; returns every reply.
    std::vector<std::string> stream(WsTestClient& c, const std::string& audio,
                                    const std::string& settings) {
        std::vector<std::string> replies;
        c.sendText(startCommand(settings));
        // 3200 bytes are 0.1 s of 16000 samples per second at 2 bytes each. The last message may
        // be shorter. Everything is sent before the first reply is taken.
        for (size_t at = 0; at < audio.size(); at += 3200) c.sendBinary(audio.substr(at, 3200));
        c.sendText(kEndCommand);
        std::string m;
        while (c.next(&m, std::chrono::seconds(60))) {
            // Stored before the check, so the closing END or ERROR is the last element and callers
            // can judge the outcome by replies.back().
            replies.push_back(m);
            if (member(m, "resp_type") == "END" || member(m, "resp_type") == "ERROR") break;
        }
        return replies;
    }
};

TEST_F(PocketsphinxTest, RecognisesTheRecordingAboutAsWellAsTheBatchDecoder) {
    const std::vector<std::string> ref = words(reference(kClip));
    ASSERT_FALSE(ref.empty());
    const std::string batch = batchHypothesis(kClip);
    ASSERT_FALSE(batch.empty()) << "pocketsphinx_batch failed";
    // The batch decoder's own error rate is the yardstick, so the test does not depend on how hard
    // the clip is.
    const double batchWer = rasr_test::wordErrorRate(ref, words(batch));

    auto c = open("short-stream");
    const std::vector<std::string> replies =
        stream(*c, wavData(kDataDir + "/" + kClip + ".wav"), "\"max_seconds\": 60");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(member(replies.front(), "resp_type"), "START") << replies.front();
    EXPECT_EQ(member(replies.back(), "resp_type"), "END") << replies.back();
    std::string finalText;
    for (const auto& r : replies) {
        for (const auto& s : segments(r)) {
            // The space keeps the last word of one segment from merging with the first of the
            // next.
            if (s.isFinal) finalText += s.text + " ";
        }
    }
    const double wer = rasr_test::wordErrorRate(ref, words(finalText));
    std::printf("reference: %s\nbatch (WER %.2f): %s\nemulator (WER %.2f): %s\n",
                reference(kClip).c_str(), batchWer, batch.c_str(), wer, finalText.c_str());
    // The margin is absolute: a batch rate of 0.20 would allow up to 0.30.
    EXPECT_LE(wer, batchWer + 0.10);
}

TEST_F(PocketsphinxTest, ContinueStreamGivesInterimThenFinalResults) {
    auto c = open("continue-stream");
    // Half a second of silence after the clip ends its last sentence before END.
    const std::string audio = wavData(kDataDir + "/" + kClip + ".wav") + silence(800);
    const std::vector<std::string> replies =
        stream(*c, audio, "\"interim_results\": \"yes\", \"vad_tail\": 600");
    size_t interim = 0, finals = 0;
    bool finalAfterInterim = false;
    for (const auto& r : replies) {
        for (const auto& s : segments(r)) {
            if (s.isFinal) {
                ++finals;
                // Latches once a final result arrives after at least one interim; a final that
                // comes earlier does not fail the test by itself.
                finalAfterInterim = finalAfterInterim || interim > 0;
                EXPECT_FALSE(s.text.empty());
                EXPECT_LE(s.start, s.end);
            } else {
                ++interim;
            }
        }
    }
    EXPECT_GT(interim, 0u);
    EXPECT_GT(finals, 0u);
    EXPECT_TRUE(finalAfterInterim);
    EXPECT_EQ(member(replies.back(), "resp_type"), "END");
}

// Audio that comes faster than one decoder thread takes it is held back (the connection is not
// read while half the bound waits) without losing any; a message that would take the backlog
// over the bound is refused with ERROR, which ends the recognition; the next START is served.
TEST_F(PocketsphinxTest, DecoderBacklogIsBoundedAndWhatWouldPassItIsRefused) {
    // 65536 bytes are about 2 s of audio at 32000 bytes per second.
    const size_t limit = 64 * 1024;
    rasr_emulator::Config c = defaultConfig();
    c.engine = rasr_emulator::Engine::Pocketsphinx;
    c.decoderThreads = 1;
    c.maxDecoderBacklogBytes = limit;
    startWith(c);
    const std::string audio = wavData(kDataDir + "/" + kClip + ".wav");
    // The clip must exceed the bound several times over, or the stream below might fit without
    // ever being held back.
    ASSERT_GT(audio.size(), 3 * limit);
    auto ws = open("short-stream");
    const std::vector<std::string> replies = stream(*ws, audio, "");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(member(replies.back(), "resp_type"), "END") << replies.back();
    EXPECT_EQ(emulator().stats().backlogRefusals, 0u);
    EXPECT_LE(emulator().stats().peakDecoderBacklogBytes, limit);

    std::string m;
    ws->sendText(startCommand());
    ASSERT_TRUE(ws->next(&m));
    ASSERT_EQ(member(m, "resp_type"), "START") << m;
    // 65536 + 32768 = 98304 bytes in one message is over the bound by itself, so the refusal does
    // not depend on how fast the decoder drains.
    ws->sendBinary(audio.substr(0, limit + limit / 2));
    ws->sendBinary(audio.substr(0, 3200));  // dropped with the refused recognition
    ASSERT_TRUE(ws->next(&m, std::chrono::seconds(60)));
    EXPECT_EQ(member(m, "resp_type"), "ERROR") << m;
    EXPECT_EQ(member(m, "error_code"), rasr_emulator::kBacklogCode) << m;
    // Still one: the message sent after the refused one is not counted as another refusal.
    EXPECT_EQ(emulator().stats().backlogRefusals, 1u);

    // One second of audio in ten messages. START as the first reply also shows that the dropped
    // message left no reply of its own behind.
    const std::vector<std::string> next = stream(*ws, audio.substr(0, 32000), "");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(member(next.front(), "resp_type"), "START") << next.front();
    EXPECT_EQ(member(next.back(), "resp_type"), "END") << next.back();
    // Polled rather than checked once, as the counter need not have reached zero when END arrives.
    EXPECT_TRUE(waitFor([&] { return emulator().stats().decoderBacklogBytes == 0; }));
}

// The text of a clip heard on a fresh decoder, on one that has heard other speech, by stream and
// by one-shot, and by several one-shot requests at once (spread over the pooled decoders): the
// same every time. A test service in a user's CI must not answer by what it heard before.
TEST_F(PocketsphinxTest, SameAudioGivesTheSameTextWhateverCameBefore) {
    const std::string clip = wavData(kDataDir + "/sense_and_sensibility_01_austen_64kb-0930.wav");
    ASSERT_FALSE(clip.empty());
    // Final texts are joined without a separator, because the result is compared character for
    // character with the one-shot text.
    auto streamed = [&](WsTestClient& c, const std::string& audio) {
        std::string text;
        for (const auto& r : stream(c, audio, "\"max_seconds\": 60")) {
            for (const auto& s : segments(r)) {
                if (s.isFinal) text += s.text;
            }
        }
        return text;
    };
    auto oneShot = [&] {
        const HttpResult r =
            curlPost(httpsBase() + "/v1/p1/asr/short-audio",
                     {{"Content-Type", "application/json"}, {"X-Auth-Token", token()}},
                     recognitionRequest(clip), caFile());
        rapidjson::Document d;
        d.Parse(r.body.c_str());
        // A failed request returns its status and body as the text, so the comparison with the
        // expected text fails and shows why.
        if (r.status != 200 || !d.IsObject()) return "HTTP " + std::to_string(r.status) + r.body;
        return std::string(d["result"]["text"].GetString());
    };

    auto ws = open("short-stream");
    // The baseline, from the first recognition on this emulator. It must not be empty, or later
    // empty results would match it.
    const std::string fresh = streamed(*ws, clip);
    ASSERT_FALSE(fresh.empty());
    for (const char* other : {"0870", "0880", "0890", "0920"}) {
        const std::string path = kDataDir + "/sense_and_sensibility_01_austen_64kb-" + other;
        // Text from each clip proves that speech was really decoded in between.
        EXPECT_FALSE(streamed(*ws, wavData(path + ".wav")).empty()) << other;
    }
    EXPECT_EQ(streamed(*ws, clip), fresh) << "by stream, after other clips";
    EXPECT_EQ(oneShot(), fresh) << "by one-shot";

    // Sized up front, so each thread writes to its own element and nothing is reallocated; the
    // results are read only after the joins.
    std::vector<std::string> together(4);
    std::vector<std::thread> threads;
    for (std::string& t : together) threads.emplace_back([&] { t = oneShot(); });
    for (std::thread& t : threads) t.join();
    for (const std::string& t : together) EXPECT_EQ(t, fresh) << "one-shot, four at once";
    EXPECT_EQ(streamed(*ws, clip), fresh) << "by stream, after all of them";
}

// The refusal answers START itself, before any audio is sent, and the message must name the rate
// that is supported.
TEST_F(PocketsphinxTest, EightKilohertzIsRefusedClearly) {
    auto c = open("short-stream");
    c->sendText(startCommand("", "pcm8k16bit"));
    std::string m;
    ASSERT_TRUE(c->next(&m));
    EXPECT_EQ(member(m, "resp_type"), "ERROR") << m;
    EXPECT_EQ(member(m, "error_code"), rasr_emulator::kUnsupportedCode) << m;
    EXPECT_NE(member(m, "error_msg").find("16 kHz"), std::string::npos) << m;
}

}  // namespace
