// The rasr tool's parts that need no service: audio input, option parsing, credentials and what
// is printed for each event.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vessik/speech/RAsrEvent.h>

#include "Args.h"
#include "Common.h"
#include "FolderWalk.h"
#include "LevelMeter.h"
#include "Output.h"
#include "Wav.h"
#include "WavWriter.h"

using namespace rasr_cli;
using namespace rasr_cli_test;
using com::vessik::speech::RAsrEvent;

namespace {

// One WAV image and its expected outcome. The accepting test compares expectPcm, while the
// refusing test only looks for errorPart in the message, so its rows leave expectPcm empty.
struct WavCase {
    const char* name;
    std::string bytes;
    const char* errorPart;  // nullptr: opens, and reads back `expectPcm`
    std::string expectPcm;
};

// 107 samples of two bytes each make 214 bytes. The last 7 differ from the first 100, so audio
// lost or shifted at the end changes the comparison.
std::string someAudio() {
    std::string pcm = samples(100, 1234) + samples(7, -5);
    return pcm;
}

}  // namespace

TEST(RasrAudioSource, AcceptsPcmWavAndReadsExactlyTheDataChunk) {
    const std::string pcm = someAudio();
    // RIFF chunks start at even offsets, so a reader that skipped only the 7 counted bytes would
    // look for the next chunk header one byte early.
    const std::string listOdd =
        chunk("LIST", std::string("INFOabc", 7));  // odd: a pad byte follows
    // The last row writes its data header by hand: ff ff ff 7f is little-endian 2147483647, far
    // beyond the 214 bytes that follow, so the reader has to stop at the end of the file instead
    // of failing on the missing bytes.
    const std::vector<WavCase> cases = {
        {"plain", pcmWav(pcm), nullptr, pcm},
        {"chunk before fmt and after data",
         riff(listOdd + chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", pcm) +
              chunk("LIST", "trailing metadata, not audio")),
         nullptr, pcm},
        {"extensible pcm", riff(chunk("fmt ", fmtExtensible(1, 1, 16000, 16)) + chunk("data", pcm)),
         nullptr, pcm},
        // A recorder writing to a pipe cannot fill in the size: the data runs to the end.
        {"unknown data size",
         riff(chunk("fmt ", fmtBody(1, 1, 16000, 16))) + "data" +
             std::string("\xff\xff\xff\x7f", 4) + pcm,
         nullptr, pcm},
    };
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("case.wav", c.bytes);
        AudioSource src;
        std::string error;
        ASSERT_TRUE(src.open(path, 16000, error)) << error;
        EXPECT_TRUE(src.info().fromWav);
        EXPECT_EQ(serviceAudioFormat(src.info()), "pcm16k16bit");
        std::string got, piece;
        // 214 bytes do not divide by 64 (three full pieces leave 22), so a short last piece is
        // covered too. A return of 0 ends the loop, and a read that stops early shows up as got
        // being shorter than expectPcm.
        while (src.read(piece, 64) > 0) {
            // A piece of odd length would split a 16-bit sample between two reads.
            EXPECT_EQ(piece.size() % 2, 0u);
            got += piece;
        }
        EXPECT_EQ(got, c.expectPcm);
    }
}

TEST(RasrAudioSource, RefusesWhatIsNot16BitMonoPcmWithAClearReason) {
    const std::string pcm = someAudio();
    // The arguments of fmtBody are format tag, channels, sample rate and bits per sample; tag 1 is
    // PCM, 3 is float and 7 is mu-law. The truncated row keeps 20 bytes, fewer than the RIFF
    // header and a PCM fmt chunk need together (12 + 24). The "not wave" row gives its size field
    // an explicit length of 4, as a plain literal would end at the first NUL.
    const std::vector<WavCase> cases = {
        {"float", riff(chunk("fmt ", fmtBody(3, 1, 16000, 32)) + chunk("data", pcm)), "IEEE float",
         ""},
        {"extensible float",
         riff(chunk("fmt ", fmtExtensible(3, 1, 16000, 32)) + chunk("data", pcm)), "IEEE float",
         ""},
        {"mu-law", riff(chunk("fmt ", fmtBody(7, 1, 8000, 8)) + chunk("data", pcm)), "mu-law", ""},
        {"8-bit", riff(chunk("fmt ", fmtBody(1, 1, 16000, 8)) + chunk("data", pcm)), "8-bit", ""},
        {"stereo", riff(chunk("fmt ", fmtBody(1, 2, 16000, 16)) + chunk("data", pcm)), "2 channels",
         ""},
        {"no data chunk", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16))), "no data chunk", ""},
        {"data before fmt", riff(chunk("data", pcm) + chunk("fmt ", fmtBody(1, 1, 16000, 16))),
         "before its fmt", ""},
        {"truncated header", pcmWav(pcm).substr(0, 20), "truncated", ""},
        {"not wave", "RIFF" + std::string("\x10\0\0\0", 4) + "AVI LIST", "not WAVE", ""},
        {"big-endian", "RIFX" + pcmWav(pcm).substr(4), "RIFX", ""},
        {"not a wav at all", "just some text that is not audio", "not a WAV file", ""},
    };
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("case.wav", c.bytes);
        AudioSource src;
        std::string error;
        EXPECT_FALSE(src.open(path, 16000, error));
        // Only a part of the message is matched, so the wording around it can change without
        // breaking the table.
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

TEST(RasrAudioSource, FormatNamesFollowTheSampleRate) {
    AudioInfo info;
    info.sampleRate = 8000;
    EXPECT_EQ(serviceAudioFormat(info), "pcm8k16bit");
    // A rate without a service format gives an empty name, not an error, so callers have to test
    // for the empty string.
    info.sampleRate = 44100;
    EXPECT_EQ(serviceAudioFormat(info), "");

    // A file at 44.1 kHz opens as it is; the commands open files through openAny, which converts.
    writeFile("cd.wav", pcmWav(someAudio(), 44100));
    AudioSource src;
    std::string error;
    // open is given 16000, yet the rate reported below is the 44100 from the file's header.
    ASSERT_TRUE(src.open("cd.wav", 16000, error)) << error;
    EXPECT_EQ(src.info().sampleRate, 44100u);
}

TEST(RasrAudioSource, ReadsTheDebianLibriVoxClips) {
    const std::string clip =
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
    struct stat st {};
    if (::stat(clip.c_str(), &st) != 0) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    AudioSource src;
    std::string error;
    ASSERT_TRUE(src.open(clip, 16000, error)) << error;
    // 44 bytes is the plain WAV header: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the
    // data chunk's header. The expected size holds because nothing follows the audio in this clip.
    EXPECT_EQ(src.info().dataBytes, static_cast<uint64_t>(st.st_size) - 44);
    // Starts as true so that the check below proves readAll clears it.
    bool over = true;
    // SIZE_MAX stands for no limit. Inside readAll, a sum such as limit + 1 would wrap to 0 for
    // this value.
    EXPECT_EQ(src.readAll(SIZE_MAX, over).size(), static_cast<size_t>(st.st_size) - 44);
    EXPECT_FALSE(over);
}

TEST(RasrAudioSource, ReadsNoMoreThanTheLimitAndTellsWhetherMoreFollowed) {
    const std::string pcm = someAudio();  // 214 bytes
    writeFile("clip.wav", pcmWav(pcm));
    // The limits are 200, 214 and 216. Only 200 leaves audio behind, so only there is over true;
    // at exactly 214 the reader must notice that nothing follows. For 216, substr clamps to the
    // 214 bytes there are.
    for (size_t limit : {pcm.size() - 14, pcm.size(), pcm.size() + 2}) {
        AudioSource src;
        std::string error;
        ASSERT_TRUE(src.open("clip.wav", 16000, error)) << error;
        bool over = false;
        EXPECT_EQ(src.readAll(limit, over), pcm.substr(0, limit)) << limit;
        EXPECT_EQ(over, limit < pcm.size()) << limit;
    }
}

TEST(RasrAudioSource, NamesADirectoryAsOne) {
    // The folder must not exist yet, so this test relies on starting in a working folder without a
    // "recordings" entry.
    ASSERT_EQ(::mkdir("recordings", 0700), 0);
    AudioSource src;
    std::string error;
    EXPECT_FALSE(src.open("recordings", 16000, error));
    EXPECT_EQ(error, "recordings is a directory, not audio");
}

TEST(RasrOutput, SplitsResultTextIntoSegments) {
    struct Case {
        std::string text;
        std::vector<std::pair<bool, std::string>> segments;
    };
    // A marker counts wherever it stands, even straight after other text: "INTER aFINAL b" gives
    // the interim "a" and the final "b". A marker with nothing behind it still gives an empty
    // segment, and text without a marker gives none.
    const std::vector<Case> cases = {
        {"INTER abc", {{false, "abc"}}},
        {"FINAL abc", {{true, "abc"}}},
        {"INTER aFINAL b", {{false, "a"}, {true, "b"}}},
        {"FINAL FINAL x", {{true, ""}, {true, "x"}}},
        {"FINAL ", {{true, ""}}},
        {"session started", {}},
        {"ERROR RASR.0002 bad", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Segment> got = splitResultText(c.text);
        // Stops the test on a different count, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(got.size(), c.segments.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].isFinal, c.segments[i].first);
            EXPECT_EQ(got[i].text, c.segments[i].second);
        }
    }
}

TEST(RasrOutput, NamesEveryEventTheLibraryDelivers) {
    struct Case {
        int type, code;
        std::string text, kind;
    };
    // Type and code alone do not settle the kind. The two failures share both and differ only in
    // text, and TYPE_SENTENCESTART covers started, result and error, told apart by how the text
    // begins.
    const std::vector<Case> cases = {
        {RAsrEvent::TYPE_CONNECTION_OPEN, 0, "session open", "open"},
        {RAsrEvent::TYPE_CONNECTION_FAIL, 1, "session fail", "fail"},
        {RAsrEvent::TYPE_CONNECTION_FAIL, 1, "<html>oops</html>", "bad-reply"},
        {RAsrEvent::TYPE_CONNECTION_CLOSE, 0, "session close", "close"},
        {RAsrEvent::TYPE_SENTENCESTART, 0, "session started", "started"},
        {RAsrEvent::TYPE_SENTENCESTART, 0, "INTER hello", "result"},
        {RAsrEvent::TYPE_SENTENCESTART, 0, "ERROR RASR.0002 bad settings", "error"},
        {RAsrEvent::TYPE_SENTENCEEND, 0, "session end", "end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eventKind(c.type, c.code, c.text), c.kind) << c.text;
    }
}

TEST(RasrOutput, EventLinesAreValidJsonWhateverTheTextHolds) {
    // The pieces are joined with + because a hex escape takes every hex digit after it: "\x9b1m"
    // in one literal would read 9b1 as a single value. The text mixes a quote, a backslash, C0
    // controls, DEL, an ordinary accented letter, a C1 control and a bidirectional override.
    const std::string nasty = std::string("say \"hi\"\\ \x01\x1b[2J\n\t\x7f") + "\xc3\xa9" +
                              "\xc2\x9b" + "1m" + "\xe2\x80\xae";
    const std::string line = eventJson(1.5, RAsrEvent::TYPE_SENTENCESTART, 0, "FINAL " + nasty);
    EXPECT_EQ(printable(line), line) << "nothing in the line drives a terminal";
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    EXPECT_DOUBLE_EQ(doc["time"].GetDouble(), 1.5);
    EXPECT_STREQ(doc["event"].GetString(), "result");
    EXPECT_EQ(doc["type"].GetInt(), RAsrEvent::TYPE_SENTENCESTART);
    EXPECT_EQ(doc["code"].GetInt(), 0);
    EXPECT_EQ(std::string(doc["text"].GetString(), doc["text"].GetStringLength()),
              "FINAL " + nasty);

    // Masks the top bit instead of comparing with 0x80: where char is signed, a byte such as 0xC3
    // is negative and would pass a "less than" test.
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return (c & 0x80) == 0; }))
        << "ASCII: " << line;
    // Pins the exact escapes, which the parse above cannot tell apart: newline and tab keep their
    // short forms, everything else here takes four upper-case hex digits, and even the harmless
    // U+00E9 is escaped.
    EXPECT_NE(line.find("\\u001B[2J\\n\\t\\u007F\\u00E9\\u009B1m\\u202E"), std::string::npos)
        << line;

    // Bytes that are not UTF-8 come out as U+FFFD: the line stays valid UTF-8.
    const std::string bad = eventJson(0, RAsrEvent::TYPE_SENTENCESTART, 0,
                                      "FINAL a\x9b\xff"
                                      "b");
    // Each stray byte gets its own replacement, so two bytes give two U+FFFD. The final "b" is a
    // separate literal above because b is a hex digit and would join the \xff escape.
    EXPECT_NE(bad.find("a\\uFFFD\\uFFFDb"), std::string::npos) << bad;
}

// The reason of a failed connection rides in its own member, escaped like the text; other lines
// have none.
TEST(RasrOutput, AFailLineCarriesItsReason) {
    const std::string reason = "refused with HTTP status 401 (E: \"bad\"\x1b[2J)";
    const std::string line =
        eventJson(0.25, "fail", RAsrEvent::TYPE_CONNECTION_FAIL, 1, "session fail", reason);
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    EXPECT_STREQ(doc["event"].GetString(), "fail");
    EXPECT_STREQ(doc["text"].GetString(), "session fail");
    EXPECT_EQ(std::string(doc["reason"].GetString()), reason);
    // The raw ESC in the reason would make printable change the line, so equality shows that it
    // was escaped.
    EXPECT_EQ(printable(line), line);
    // This overload takes no reason, and the member is left out altogether, not written as an
    // empty string.
    EXPECT_EQ(eventJson(0.25, RAsrEvent::TYPE_CONNECTION_FAIL, 1, "session fail").find("reason"),
              std::string::npos);
}

TEST(RasrOutput, LongValuesInMessagesAreCut) {
    const std::string big(100 * 1024, 'p');
    // The default limit is 64 bytes: 64 pass unchanged, and anything longer keeps its first 64
    // followed by the size of the whole value, here 100 * 1024 = 102400.
    EXPECT_EQ(shortened("p1"), "p1");
    EXPECT_EQ(shortened(std::string(64, 'x')), std::string(64, 'x'));
    EXPECT_EQ(shortened(big), std::string(64, 'p') + "... (102400 bytes)");
    // The text is 4 bytes long and a cut at 3 would fall between the two bytes of U+00E9, so the
    // cut moves back to 2.
    EXPECT_EQ(shortened("ab\xc3\xa9", 3), "ab... (4 bytes)") << "never inside a code point";

    // Where the user's values meet a message.
    std::string error, base;
    EXPECT_FALSE(checkProject(big + "/x", error));
    // The kept 64 bytes and the 18 of "... (102402 bytes)" come to 82, which leaves over 100 for
    // the wording of the message.
    EXPECT_LT(error.size(), 200u) << error.size();
    EXPECT_NE(error.find("... (102402 bytes)"), std::string::npos) << error;
    EXPECT_FALSE(serviceBase("wss://" + big + "/x", true, base, error));
    EXPECT_LT(error.size(), 200u) << error.size();
    ParsedArgs args;
    EXPECT_FALSE(parseArgs({"--" + big}, {}, args, error));
    EXPECT_LT(error.size(), 200u) << error.size();
}

TEST(RasrOutput, RecognitionRepliesBecomeTextOrOneReason) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool ok;
        std::string textOrErrorPart;
    };
    const std::vector<Case> cases = {
        {"text", 200, R"({"result": {"text": "hello\u001b[31m"}})", true, "hello [31m"},
        {"data instead of text", 200, R"({"result": {"data": "hi"}})", true, "hi"},
        {"refused with a code", 400, R"({"error_code": "RASR.0400", "error_msg": "bad"})", false,
         "HTTP 400 RASR.0400 bad"},
        {"refused, not JSON", 502, "<html>Bad Gateway</html>", false, "HTTP 502"},
        {"no result", 200, R"({"result": {}})", false, "holds no result text: {\"result\": {}}"},
        {"nested a million deep", 200, std::string(1 << 20, '['), false,
         "holds no result text: " + std::string(64, '[') + "... (1048576 bytes)"},
    };
    for (const Case& c : cases) {
        const RecognizeReply r = readRecognizeReply(c.status, c.body);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.text, c.textOrErrorPart) << c.name;
        } else {
            EXPECT_NE(r.error.find(c.textOrErrorPart), std::string::npos)
                << c.name << ": " << r.error;
            // Parts of the reply body end up in the message, so its length is bounded even for the
            // megabyte body.
            EXPECT_LT(r.error.size(), 300u) << c.name;
        }
    }
}

TEST(RasrOutput, TerminalTextCannotCarryControlSequences) {
    struct Case {
        const char* name;
        std::string text, shown;
    };
    // A well-formed control character becomes one space however many bytes encode it: U+009B takes
    // two bytes and U+202E three, and each gives one space. Malformed input gives one space per
    // byte, so the five bytes of the overlong row give five and the surrogate gives three. The C0
    // row passes the length 10 to keep its embedded NUL.
    const std::vector<Case> cases = {
        {"plain text and UTF-8 stay", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 ~",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 ~"},
        {"ESC sequences: title, colour, clear", "a\x1b]0;pwned\x07\x1b[31mb\x1b[2J",
         "a ]0;pwned  [31mb [2J"},
        {"C0 and DEL", std::string("a\rb\nc\td\0e\x7f", 10), "a b c d e "},
        {"C1 as UTF-8: CSI U+009B, NEL U+0085",
         "a\xc2\x9b"
         "31mb\xc2\x85",
         "a 31mb "},
        {"C1 as a bare byte",
         "a\x9b"
         "31m\x90q",
         "a 31m q"},
        {"bidirectional overrides and isolates", "abc\xe2\x80\xaetxt.exe\xe2\x81\xa6x\xe2\x80\x8f",
         "abc txt.exe x "},
        {"overlong encodings of ESC and '/'", "a\xc0\x9b\xe0\x80\xaf", "a     "},
        {"a surrogate, a code point past U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80", "   |    "},
        {"a sequence cut at the end", "ok\xe2\x80", "ok  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.name;
    }
    // The width includes the three dots: a width of 8 leaves room for 5 characters, "world". It
    // counts code points, not bytes: in the last check a width of 4 keeps one two-byte character
    // after the dots, 5 bytes in all.
    EXPECT_EQ(tailToFit("hello world", 20), "hello world");
    EXPECT_EQ(tailToFit("hello world", 8), "...world");
    // Cut between code points, never inside one.
    EXPECT_EQ(tailToFit("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "...\xc3\xa9");
}

TEST(RasrArgs, ParsesValuesFlagsAndPositionals) {
    // The second field says whether the option takes a value, which is what makes "--mode" without
    // one and "--fast=yes" errors below.
    const std::vector<OptionSpec> known = {
        {"mode", true, "MODE", ""}, {"fast", false, "", ""}, {"chunk-ms", true, "MS", ""}};
    ParsedArgs args;
    std::string error;
    // Covers both ways to give a value, as the next word and after "=". A positional may stand
    // between options, and "--" ends them, so "--b" is taken as a positional and not as an unknown
    // option.
    ASSERT_TRUE(parseArgs({"--mode", "continue", "a.wav", "--fast", "--chunk-ms=40", "--", "--b"},
                          known, args, error))
        << error;
    EXPECT_EQ(args.get("mode"), "continue");
    EXPECT_EQ(args.get("chunk-ms"), "40");
    EXPECT_TRUE(args.flag("fast"));
    EXPECT_EQ(args.positional, (std::vector<std::string>{"a.wav", "--b"}));

    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--nope"}, "unknown option --nope"},
        {{"--mode"}, "--mode needs a value"},
        {{"--fast=yes"}, "--fast takes no value"},
    };
    for (const auto& b : bad) {
        ParsedArgs out;
        EXPECT_FALSE(parseArgs(b.first, known, out, error));
        EXPECT_NE(error.find(b.second), std::string::npos) << error;
    }
}

TEST(RasrArgs, RefusesSecretsOnTheCommandLineWithoutEchoingThem) {
    // None of the secret options is declared here, so a plain unknown-option error would refuse
    // them too. The search for "(ps)" below tells the dedicated refusal from that one.
    const std::vector<OptionSpec> known = {{"mode", true, "MODE", ""}};
    // Both spellings matter: with "=", name and secret are one word, so a message quoting the
    // whole word would show the secret.
    const std::vector<std::vector<std::string>> attempts = {
        {"--token", "tok-VALUE-1"},   {"--token=tok-VALUE-1"}, {"--password", "tok-VALUE-1"},
        {"--secret-key=tok-VALUE-1"}, {"--sk", "tok-VALUE-1"},
    };
    for (const auto& words : attempts) {
        ParsedArgs out;
        std::string error;
        EXPECT_FALSE(parseArgs(words, known, out, error)) << words[0];
        EXPECT_NE(error.find("(ps)"), std::string::npos) << error;
        EXPECT_EQ(error.find("tok-VALUE-1"), std::string::npos) << error;
    }
}

TEST(RasrCommon, ServiceHostsAreTlsOnlyAndPathFree) {
    struct Case {
        std::string given;
        bool websocket;
        std::string base;  // "" = refused
    };
    // The websocket flag picks the scheme of the result, whichever TLS scheme was given: an https
    // address becomes wss for a websocket, and wss becomes https otherwise. A bare host gets the
    // TLS scheme, a lone trailing slash is dropped, and a longer path or a user part is refused.
    const std::vector<Case> cases = {
        {"wss://127.0.0.1:8443", true, "wss://127.0.0.1:8443"},
        {"https://127.0.0.1:8443/", true, "wss://127.0.0.1:8443"},
        {"wss://[::1]:8443", false, "https://[::1]:8443"},
        {"localhost:8443", true, "wss://localhost:8443"},
        {"ws://127.0.0.1:8443", true, ""},
        {"http://127.0.0.1:8443", false, ""},
        {"wss://host/v1/evil", true, ""},
        {"wss://user@host", true, ""},
        {"wss://", true, ""},
    };
    for (const Case& c : cases) {
        std::string base, error;
        const bool ok = serviceBase(c.given, c.websocket, base, error);
        EXPECT_EQ(ok, !c.base.empty()) << c.given << ": " << error;
        if (ok) {
            EXPECT_EQ(base, c.base) << c.given;
        }
    }
    std::string error;
    EXPECT_TRUE(checkProject("0a1b-c_d.e", error));
    EXPECT_FALSE(checkProject("p1/../admin", error));
    EXPECT_FALSE(checkProject("p1?x=1", error));
    EXPECT_TRUE(checkProject("..p", error));
    // Only the names "." and ".." are dot segments, which URL handling removes from a path. "..p"
    // above is an ordinary name and passes.
    for (const char* dots : {".", ".."}) {
        EXPECT_FALSE(checkProject(dots, error)) << dots;
        EXPECT_NE(error.find("a URL path drops it"), std::string::npos) << error;
    }
    EXPECT_FALSE(checkProject("", error));
    EXPECT_TRUE(isWholeNumber("500"));
    EXPECT_FALSE(isWholeNumber("500, \"x\": 1"));
    EXPECT_FALSE(isWholeNumber("-1"));
    EXPECT_FALSE(isWholeNumber(""));
}

// Gives each test a clean environment and a temporary file in place of the error stream. Variables
// set by one test stay in the process, so SetUp clears them again; without that, a token from one
// test would hide a missing credential in the next.
class RasrCredentials : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {"RASR_TOKEN", "RASR_ACCESS_KEY", "RASR_SECRET_KEY"}) ::unsetenv(v);
        io.err = std::tmpfile();
    }
    void TearDown() override { std::fclose(io.err); }
    // Returns everything written to io.err since SetUp, not just what is new, because it rewinds
    // to the start. The flush comes first, as C requires a flush or a reposition between writing
    // and reading the same stream.
    std::string errText() {
        std::fflush(io.err);
        std::rewind(io.err);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, io.err)) > 0) s.append(buf, n);
        return s;
    }
    // Runs the words through the parser and then the lookup. Either step can return false, so the
    // tests also match the error text to learn which refusal they got.
    bool resolve(const std::vector<std::string>& words, Credentials& creds, std::string& error) {
        ParsedArgs args;
        std::vector<OptionSpec> known = credentialOptions();
        if (!parseArgs(words, known, args, error)) return false;
        return resolveCredentials(args, io, creds, error);
    }
    Io io;
};

TEST_F(RasrCredentials, ComeFromTheEnvironmentOrAFile) {
    std::string error;
    {
        Credentials c;
        EXPECT_FALSE(resolve({}, c, error));
        EXPECT_NE(error.find("no credentials"), std::string::npos);
    }
    ::setenv("RASR_TOKEN", "env-token", 1);
    {
        Credentials c;
        ASSERT_TRUE(resolve({}, c, error)) << error;
        EXPECT_FALSE(c.useKeys);
        EXPECT_EQ(c.token, "env-token");
    }
    // RASR_TOKEN is still set, so this also shows that the file wins over the environment. Only
    // the first line counts, and its carriage return is removed.
    writeFile("token.txt", "file-token\r\nsecond line ignored\n");
    ::chmod("token.txt", 0600);
    {
        Credentials c;
        ASSERT_TRUE(resolve({"--token-file", "token.txt"}, c, error)) << error;
        EXPECT_EQ(c.token, "file-token");
    }
    // An access key given on the command line selects signing, even with a token around.
    ::setenv("RASR_SECRET_KEY", "env-sk", 1);
    {
        Credentials c;
        ASSERT_TRUE(resolve({"--access-key", "ak1"}, c, error)) << error;
        EXPECT_TRUE(c.useKeys);
        EXPECT_EQ(c.accessKey, "ak1");
        EXPECT_EQ(c.secretKey, "env-sk");
    }
    // RASR_SECRET_KEY still holds "env-sk", so reading "file-sk" shows that the file wins here as
    // well. Mode 0644 lets others read the file, which brings a warning but no refusal.
    writeFile("sk.txt", "file-sk\n");
    ::chmod("sk.txt", 0644);
    {
        Credentials c;
        ASSERT_TRUE(resolve({"--access-key", "ak1", "--secret-key-file", "sk.txt"}, c, error));
        EXPECT_EQ(c.secretKey, "file-sk");
        const std::string warned = errText();
        EXPECT_NE(warned.find("readable by other users"), std::string::npos) << warned;
        EXPECT_EQ(warned.find("file-sk"), std::string::npos);
    }
    // errText starts again from the beginning, so this covers the messages of every step above.
    EXPECT_EQ(errText().find("env-sk"), std::string::npos);
}

TEST_F(RasrCredentials, RefusesIncompleteOrHeaderBreakingSecrets) {
    std::string error;
    {
        Credentials c;
        EXPECT_FALSE(resolve({"--access-key", "ak1"}, c, error));
        EXPECT_NE(error.find("no secret key"), std::string::npos) << error;
    }
    ::setenv("RASR_TOKEN", "abc\r\nX-Injected: 1", 1);
    {
        // In an HTTP header CR LF ends the line, so the rest of this token would stand as a header
        // of its own. The message must name the problem without quoting the value.
        Credentials c;
        EXPECT_FALSE(resolve({}, c, error));
        EXPECT_NE(error.find("control characters"), std::string::npos) << error;
        EXPECT_EQ(error.find("Injected"), std::string::npos) << error;
    }
    // The file is not empty, but its first line is, and that line is where the secret is looked
    // for.
    writeFile("empty.txt", "\n");
    writeFile("huge.txt", std::string(100 * 1024, 't') + "\n");
    ::mkdir("secrets.d", 0700);
    const std::vector<std::pair<const char*, const char*>> unreadable = {
        {"empty.txt", "holds no secret"},
        {"huge.txt", "longer than 65536 bytes"},
        {"secrets.d", "is a directory"},
    };
    // RASR_TOKEN is still set from the step above. Matching the file's own error shows that a bad
    // file ends the lookup instead of falling back to the environment.
    for (const auto& u : unreadable) {
        Credentials c;
        EXPECT_FALSE(resolve({"--token-file", u.first}, c, error)) << u.first;
        EXPECT_NE(error.find(u.second), std::string::npos) << error;
        EXPECT_LT(error.size(), 200u) << u.first;
    }
    {
        // Only the refusal is checked, since two things are wrong at once: the token file holds
        // nothing and the access key has no secret key.
        Credentials c;
        EXPECT_FALSE(resolve({"--token-file", "empty.txt", "--access-key", "a"}, c, error));
    }
}

TEST(RasrLevelMeter, BarFollowsTheLevelInDecibelsAndStaysOffTheCursor) {
    // The level is 20 * log10(peak), and the range from -60 to 0 dB is spread over the 8 cells:
    // 0.0316 is about -30 dB, so (60 - 30) / 60 * 8 = 4. A peak of 4.0 is about +12 dB and is held
    // at a full bar, and 0.0, whose logarithm is minus infinity, at an empty one.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "[        ]"},    {0.001, "[        ]"},  // -60 dB and below: nothing
        {0.0316, "[####    ]"},                         // -30 dB: half
        {1.0, "[########]"},    {4.0, "[########]"},
    };
    for (const auto& [peak, bar] : cases) EXPECT_EQ(LevelMeter::bar(peak, 8), bar) << peak;

    std::FILE* off = std::tmpfile();
    {
        LevelMeter meter(off, false, 80);
        meter.show(1.0);
    }
    // Checked after the meter's scope has closed, so the destructor is shown to write nothing
    // either.
    EXPECT_EQ(std::ftell(off), 0) << "nothing drawn when it is off";
    std::fclose(off);

    // Drawn at the right end of the line between a cursor save and restore, and gone at the end.
    std::FILE* on = std::tmpfile();
    {
        LevelMeter meter(on, true, 80);
        meter.show(1.0);
    }
    std::rewind(on);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, on);
    std::fclose(on);
    // ESC 7 saves the cursor and ESC 8 restores it. The bar is 10 characters wide and starts at
    // column 80 - 10 = 70, leaving column 80 free. The second group comes from the destructor and
    // erases from there to the end of the line. An octal escape ends after three digits, so
    // "\0337" is ESC followed by the character 7.
    EXPECT_EQ(std::string(buf, n), "\0337\033[70G[########]\0338\0337\033[70G\033[K\0338");
}

namespace {

// A folder with a subfolder nobody may read: the walk refuses it, naming it, instead of counting
// the folder done without its recordings. Root reads every folder, so the walk runs in a child
// that gave up root first.
TEST(RasrFolderWalk, AFolderThatCannotBeReadRefusesTheRun) {
    namespace fs = std::filesystem;
    // In a folder of its own that the child may enter (the test's working folder is root's own).
    std::string made = (fs::temp_directory_path() / "rasr-walk-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string, so top may only be built from made after this
    // call.
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const fs::path top = made;
    for (const char* d : {"top/open", "top/closed", "closed-alone"})
        fs::create_directories(top / d);
    for (const char* f : {"top/open/a.wav", "top/closed/b.wav", "closed-alone/c.wav"}) {
        std::ofstream(top / f) << "x";
    }
    // mkdtemp creates the folder with access for its owner alone, and the child could not even
    // reach the folders inside it after changing user.
    fs::permissions(top, fs::perms::all);
    fs::permissions(top / "top", fs::perms::all);
    fs::permissions(top / "top/open", fs::perms::all);
    // Closed only after the files were written: an ordinary user could not create b.wav in a
    // folder without permissions.
    fs::permissions(top / "top/closed", fs::perms::none);
    fs::permissions(top / "closed-alone", fs::perms::none);
    // "top" meets the closed folder during the walk, after a readable one; "closed-alone" is
    // itself the unreadable folder.
    for (const char* word : {"top", "closed-alone"}) {
        SCOPED_TRACE(word);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit status: 0 for the expected refusal, 1 for any other
        // outcome, 3 when it could not give up root. It leaves with _exit so that the test
        // program's exit handlers and buffered output do not run a second time.
        if (child == 0) {
            // The group goes first, because after setuid the process no longer has the right to
            // change it.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            std::vector<InputFile> inputs;
            std::string error;
            const bool taken = collectInputs({(top / word).string()}, inputs, error);
            // "ermission denied" leaves out the first letter so that either case matches.
            _exit(!taken && error.find("closed") != std::string::npos &&
                          error.find("ermission denied") != std::string::npos
                      ? 0
                      : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to read, so this must hold before
        // WEXITSTATUS is used.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Without its permissions back, remove_all could not enter these folders when the test runs as
    // an ordinary user.
    fs::permissions(top / "top/closed", fs::perms::all);
    fs::permissions(top / "closed-alone", fs::perms::all);
    fs::remove_all(top);
}

}  // namespace
