// rasr transcribe: the subtitle rules as pure functions, and the program on a small folder
// against the emulator (probe engine), read back through SRT and WebVTT readers of the test's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RasrEnvironment.h"
#include "RasrProcess.h"
#include "Subtitles.h"
#include "WavWriter.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"

namespace {

namespace fs = std::filesystem;
using rasr_cli::Cue;
using rasr_cli::FileSegment;

// "HH:MM:SS,mmm" or "HH:MM:SS.mmm" back to ms; -1 when malformed.
long long clockMs(const std::string& t, char sep) {
    int h = 0, m = 0, s = 0, ms = 0;
    char a = 0, b = 0, c = 0;
    if (t.size() != 12 ||
        std::sscanf(t.c_str(), "%2d%c%2d%c%2d%c%3d", &h, &a, &m, &b, &s, &c, &ms) != 7 ||
        a != ':' || b != ':' || c != sep) {
        return -1;
    }
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// Reads cue blocks: [number line (SRT)], "A --> B", text lines, blank line. Fails the test on
// anything else.
std::vector<Cue> readCues(const std::string& text, bool srt) {
    std::vector<Cue> cues;
    std::istringstream in(text);
    std::string line;
    if (!srt) {
        std::getline(in, line);
        EXPECT_EQ(line, "WEBVTT");
        std::getline(in, line);
        EXPECT_EQ(line, "");
    }
    size_t n = 0;
    while (std::getline(in, line)) {
        if (srt) {
            EXPECT_EQ(line, std::to_string(++n));
            if (!std::getline(in, line)) break;
        }
        const size_t arrow = line.find(" --> ");
        EXPECT_NE(arrow, std::string::npos) << line;
        if (arrow == std::string::npos) return cues;
        Cue c;
        c.startMs = clockMs(line.substr(0, arrow), srt ? ',' : '.');
        c.endMs = clockMs(line.substr(arrow + 5), srt ? ',' : '.');
        EXPECT_GE(c.startMs, 0) << line;
        EXPECT_GE(c.endMs, 0) << line;
        while (std::getline(in, line) && !line.empty())
            c.text += (c.text.empty() ? "" : " ") + line;
        EXPECT_FALSE(c.text.empty());
        cues.push_back(c);
    }
    return cues;
}

void expectWellFormed(const std::vector<Cue>& cues, long long fileMs) {
    long long floor = 0;
    for (const Cue& c : cues) {
        EXPECT_GE(c.startMs, floor) << c.text;
        EXPECT_GE(c.endMs, c.startMs) << c.text;
        EXPECT_LE(c.endMs, fileMs) << c.text;
        floor = c.endMs;
    }
}

TEST(Subtitles, CuesAreOrderedApartAndInsideTheFile) {
    auto seg = [](const char* text, std::optional<int64_t> a, std::optional<int64_t> b) {
        FileSegment s;
        s.text = text;
        s.streamStartMs = a;
        s.streamEndMs = b;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<FileSegment> in;
        int64_t fileMs;
        std::vector<std::pair<int64_t, int64_t>> want;
    };
    const std::vector<Case> cases = {
        {"in order", {seg("a", 0, 900), seg("b", 1000, 2000)}, 3000, {{0, 900}, {1000, 2000}}},
        {"overlap is cut at the previous end",
         {seg("a", 0, 1500), seg("b", 1000, 2000)},
         3000,
         {{0, 1500}, {1500, 2000}}},
        {"out of order is sorted",
         {seg("b", 1000, 2000), seg("a", 0, 900)},
         3000,
         {{0, 900}, {1000, 2000}}},
        {"beyond the file is clamped",
         {seg("a", 2500, 4000), seg("b", 5000, 6000)},
         3000,
         {{2500, 3000}, {3000, 3000}}},
        {"untimed follows the previous",
         {seg("a", 0, 900), seg("b", std::nullopt, std::nullopt)},
         5000,
         {{0, 900}, {900, 2900}}},
        {"empty text makes no cue",
         {seg("  ", 0, 900), seg("b", 1000, 2000)},
         3000,
         {{1000, 2000}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<Cue> cues = rasr_cli::cuesOf(k.in, k.fileMs);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const Cue& c : cues) got.emplace_back(c.startMs, c.endMs);
        EXPECT_EQ(got, k.want);
        // What the writers make of them reads back the same.
        EXPECT_EQ(readCues(rasr_cli::srtText(cues), true).size(), cues.size());
        EXPECT_EQ(readCues(rasr_cli::vttText(cues), false).size(), cues.size());
    }
}

TEST(Subtitles, TextCannotBreakACueAndClocksRollOver) {
    FileSegment s;
    s.text = "one\n\ntwo --> three <b>&";
    s.streamStartMs = 3723004;  // 1:02:03.004
    s.streamEndMs = 3723999;
    const std::vector<Cue> cues = rasr_cli::cuesOf({s}, 4000000);
    const std::vector<Cue> srt = readCues(rasr_cli::srtText(cues), true);
    ASSERT_EQ(srt.size(), 1u);
    EXPECT_EQ(srt[0].startMs, 3723004);
    EXPECT_EQ(srt[0].text.find("-->"), std::string::npos);
    EXPECT_EQ(rasr_cli::cueClock(3723004, ','), "01:02:03,004");
    const std::string vtt = rasr_cli::vttText(cues);
    EXPECT_NE(vtt.find("&lt;b>&amp;"), std::string::npos) << vtt;
}

// Cue text that looks like cue structure stays one text line of one cue.
TEST(Subtitles, HostileTextStaysInsideItsCue) {
    for (const char* text : {"a--->b", "---->", "a -- > b -->", "one\n\ntwo", "x\r\n\r\n2\r\n",
                             "WEBVTT", "\n\nWEBVTT\n\n00:00:01.000 --> 00:00:02.000\n"}) {
        SCOPED_TRACE(text);
        FileSegment s;
        s.text = text;
        s.streamStartMs = 0;
        s.streamEndMs = 500;
        const std::vector<Cue> cues = rasr_cli::cuesOf({s, s}, 2000);
        for (const std::string& out : {rasr_cli::srtText(cues), rasr_cli::vttText(cues)}) {
            const std::vector<Cue> back = readCues(out, out.compare(0, 6, "WEBVTT") != 0);
            ASSERT_EQ(back.size(), 2u) << out;
            for (const Cue& c : back) EXPECT_EQ(c.text.find("-->"), std::string::npos) << out;
        }
    }
}

class RasrTranscribe : public EmulatorFixture {
  protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        rasr_cli_test::clearRasrEnvironment();
        fs::remove_all("in");
        fs::remove_all("out");
        fs::create_directories("in/a");
        fs::create_directories("in/b");
        // Sentences between silences (the probe engine's sentence ends).
        put("in/a/short.wav", rasr_cli_test::pcmWav(rasr_test::speech(1200, 16000, 1)));
        put("in/b/short2.wav", rasr_cli_test::pcmWav(rasr_test::speech(800, 16000, 2)));
        std::string longer;
        for (uint32_t i = 0; i < 12; ++i) {
            longer +=
                rasr_test::speech(900 + 100 * int(i), 16000, 10 + i) + rasr_test::silence(700);
        }
        longer += rasr_test::speech(500, 16000, 99);  // ends in speech: END makes all of it final
        put("in/a/long.wav", rasr_cli_test::pcmWav(longer));
        mLongMs = static_cast<long long>(longer.size() / 32);
        put("in/b/notes.wav", "these are not audio\n");
    }

    void put(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    struct Outcome {
        int code = -1;
        std::string err;
    };
    Outcome transcribe(std::vector<std::string> more, const std::string& host = "") {
        std::vector<std::string> args = {"transcribe",
                                         "--service-host",
                                         host.empty() ? wssHost() : host,
                                         "--project",
                                         project(),
                                         "--ca",
                                         caFile(),
                                         "--format",
                                         "srt,vtt,json,txt",
                                         "--out",
                                         "out",
                                         "--max-seconds",
                                         "5",
                                         "--jobs",
                                         "3"};
        args.insert(args.end(), more.begin(), more.end());
        const int err = rasr_cli_test::openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
        Outcome o;
        {
            rasr_cli_test::RasrProcess p(args, {"RASR_TOKEN=" + token()}, -1, err, err);
            EXPECT_TRUE(p.wait());
            o.code = p.exitCode();
        }
        ::close(err);
        o.err = rasr_cli_test::readFile("err.txt");
        return o;
    }

    std::string recognizeText(const std::string& path) {
        const std::string cmd = "RASR_TOKEN=" + token() + " '" + RASR_BINARY +
                                "' recognize --service-host " + httpsBase() + " --project " +
                                project() + " --ca " + caFile() + " " + path + " 2>/dev/null";
        std::string out;
        if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    long long mLongMs = 0;
};

// The probe engine's sentence ends where a recognition ends, so the text depends on where the
// drops fall; what must hold is that nothing is lost or repeated and the cues stay in file time.
unsigned long long finalBytes(const std::string& txt) {
    std::istringstream finals(txt);
    unsigned long long total = 0, n = 0;
    for (std::string line; std::getline(finals, line);) {
        if (std::sscanf(line.c_str(), "bytes=%llu", &n) == 1) total += n;
    }
    return total;
}

TEST_F(RasrTranscribe, AFolderBecomesSubtitlesInFileTimeAndASecondRunConnectsToNothing) {
    ASSERT_EQ(std::system("sox in/a/short.wav in/b/clip.mp3 2>/dev/null"), 0) << "sox";
    // Recognitions of 5 s: the long file needs four.
    const Outcome first = transcribe({"--max-seconds", "5", "in"});
    EXPECT_EQ(first.code, 1) << first.err;
    EXPECT_NE(first.err.find("in/b/notes.wav: unreadable audio"), std::string::npos) << first.err;
    EXPECT_FALSE(fs::exists("out/in/b/notes.srt"));
    for (const char* name : {"in/a/short", "in/b/short2", "in/a/long", "in/b/clip"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string("out/") + name;
        const std::string txt = rasr_cli_test::readFile(base + ".txt");
        EXPECT_FALSE(txt.empty());
        const long long fileMs = std::string(name) == "in/a/long" ? mLongMs : 1200 + 800;
        const std::vector<Cue> srt = readCues(rasr_cli_test::readFile(base + ".srt"), true);
        const std::vector<Cue> vtt = readCues(rasr_cli_test::readFile(base + ".vtt"), false);
        expectWellFormed(srt, fileMs);
        ASSERT_EQ(srt.size(), vtt.size());
        for (size_t i = 0; i < srt.size(); ++i) EXPECT_EQ(srt[i].startMs, vtt[i].startMs);
        const std::string json = rasr_cli_test::readFile(base + ".json");
        EXPECT_NE(json.find("\"stream_start_ms\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"recognitions\":[\n  {\"trace_id\""), std::string::npos) << json;
    }
    // The long file went through several recognitions and its cues still run in file time.
    const std::vector<Cue> longCues = readCues(rasr_cli_test::readFile("out/in/a/long.srt"), true);
    EXPECT_GE(longCues.size(), 12u);
    ASSERT_FALSE(longCues.empty());
    EXPECT_GT(longCues.back().startMs, mLongMs - 3000);
    // ... and its finals hold every byte of it once.
    EXPECT_EQ(finalBytes(rasr_cli_test::readFile("out/in/a/long.txt")),
              static_cast<unsigned long long>(mLongMs) * 32);
    for (const char* clip : {"in/a/short.wav", "in/b/short2.wav"}) {
        const std::string base = std::string("out/") + fs::path(clip).replace_extension().string();
        EXPECT_EQ(rasr_cli_test::readFile(base + ".txt"), recognizeText(clip)) << clip;
    }
    // Up to date: nothing connects (a host nobody listens on), only the bad file fails again.
    const size_t connections = emulator().connections().size();
    const Outcome second = transcribe({"--max-seconds", "5", "in"}, "wss://127.0.0.1:1");
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_NE(second.err.find("(4 up to date)"), std::string::npos) << second.err;
    EXPECT_EQ(emulator().connections().size(), connections);
}

// Connections dropped every few seconds: every byte of the file in exactly one final, and cues
// ordered inside the file.
TEST_F(RasrTranscribe, DroppedConnectionsLoseNothingAndKeepFileTime) {
    rasr_emulator::Faults f;
    f.dropAfterMin = 20;
    f.dropAfterMax = 60;
    f.dropSeed = 7;
    f.dropKinds = "clean,reset";
    emulator().setFaults(f);
    const Outcome dropped = transcribe({"in/a/long.wav"});
    ASSERT_EQ(dropped.code, 0) << dropped.err;
    EXPECT_GT(emulator().connections().size(), 3u);
    EXPECT_EQ(finalBytes(rasr_cli_test::readFile("out/in/a/long.txt")),
              static_cast<unsigned long long>(mLongMs) * 32);
    const std::vector<Cue> cues = readCues(rasr_cli_test::readFile("out/in/a/long.srt"), true);
    EXPECT_GE(cues.size(), 13u);
    expectWellFormed(cues, mLongMs);
}

// A tmux server of the test's own, killed when the test ends however it ends. Each on a socket
// of its own: a server just killed may still hold its socket while the next one starts.
class Tmux {
  public:
    explicit Tmux(const std::string& script)
        : mTmux("tmux -S tmux-" + std::to_string(sNext++) + ".sock -f /dev/null ") {
        EXPECT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is missing (./dev setup)";
        EXPECT_EQ(
            std::system((mTmux + "new-session -d -s t -x 200 -y 40 'sh " + script + "'").c_str()),
            0);
    }
    ~Tmux() { std::system((mTmux + "kill-server 2>/dev/null").c_str()); }
    std::string screen() const { return shell(mTmux + "capture-pane -p -t t"); }
    void ctrlC() const { EXPECT_EQ(std::system((mTmux + "send-keys -t t C-c").c_str()), 0); }

  private:
    static std::string shell(const std::string& command) {
        std::string out;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    static inline int sNext = 0;
    const std::string mTmux;
};

std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path().generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// On a terminal: the status line redrawn in place; the first Ctrl-C starts no more files and lets
// the running ones finish, a second cancels them; the summary prints either way and no partial
// output is ever left.
TEST_F(RasrTranscribe, CtrlCOnATerminalStopsStartingThenCancelsAndLeavesNoPartialOutput) {
    fs::create_directories("ctl");
    for (uint32_t i = 1; i <= 4; ++i) {
        put("ctl/" + std::to_string(i) + ".wav",
            rasr_cli_test::pcmWav(rasr_test::speech(1200, 16000, i)));
    }
    struct Case {
        const char* name;
        rasr_emulator::Faults faults;
        int ctrlCs;
        std::vector<std::string> outputs;
        std::string summary, reason;
    };
    rasr_emulator::Faults slow, silent;
    slow.replyDelayMs = 1500;      // each file takes seconds: Ctrl-C finds both jobs running
    silent.silentAfterEnd = true;  // the running files never end by themselves
    const std::vector<Case> cases = {
        {"one Ctrl-C",
         slow,
         1,
         {"out/ctl/1.srt", "out/ctl/1.txt", "out/ctl/2.srt", "out/ctl/2.txt"},
         "transcribed 2 of 4 files",
         "2 not started (Ctrl-C)"},
        {"two Ctrl-Cs", silent, 2, {}, "transcribed 0 of 4 files", "cancelled (second Ctrl-C)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all("out");
        emulator().setFaults(k.faults);
        const size_t before = emulator().connections().size();
        std::ofstream("run.sh") << "trap : INT\nRASR_TOKEN=" << token() << " '" << RASR_BINARY
                                << "' transcribe --service-host " << wssHost() << " --project "
                                << project() << " --ca " << caFile()
                                << " --format srt,txt --out out --jobs 2 --timeout 120 ctl\n"
                                   "echo \"[exit $?]\"\nexec sleep 300\n";
        Tmux tmux("run.sh");
        std::string screen;
        // The status line before any file is done: counts, hours, speed.
        ASSERT_TRUE(waitFor(
            [&] {
                screen = tmux.screen();
                return screen.find("0/4 files, 0.00 h of audio, ") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << screen;
        EXPECT_NE(screen.find("x real time"), std::string::npos) << screen;
        tmux.ctrlC();
        // Taken: two Ctrl-Cs the program has not yet taken would reach it as one.
        ASSERT_TRUE(waitFor(
            [&] {
                screen = tmux.screen();
                return screen.find("Ctrl-C: no more files are started") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << screen;
        if (k.ctrlCs == 2) {
            // Both running files have sent everything and wait for an end that never comes.
            ASSERT_TRUE(waitFor(
                [&] {
                    size_t ended = 0;
                    const auto conns = emulator().connections();
                    for (size_t i = before; i < conns.size(); ++i) {
                        for (const std::string& t : conns[i].texts) {
                            ended += t.find("\"END\"") != std::string::npos;
                        }
                    }
                    return ended >= 2;
                },
                std::chrono::seconds(60)));
            tmux.ctrlC();
        }
        // Well before the 120 s the silent service would otherwise cost.
        ASSERT_TRUE(waitFor(
            [&] {
                screen = tmux.screen();
                return screen.find("[exit ") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << screen;
        EXPECT_NE(screen.find("[exit 1]"), std::string::npos) << screen;
        EXPECT_NE(screen.find(k.summary), std::string::npos) << screen;
        EXPECT_NE(screen.find(k.reason), std::string::npos) << screen;
        // Only complete outputs, none under a temporary name.
        EXPECT_EQ(filesUnder("out"), k.outputs) << screen;
        for (const std::string& o : k.outputs) {
            if (o.size() > 4 && o.substr(o.size() - 4) == ".srt") {
                EXPECT_EQ(readCues(rasr_cli_test::readFile(o), true).size(), 1u) << o;
            }
        }
    }
}

// What a folder may hold besides recordings: each entry that is not a file is named with its
// reason (no hang on a FIFO, no endless read of a device) and the rest are transcribed, whatever
// bytes their names hold; an 8 kHz recording goes as 8 kHz audio with the 8 kHz property.
TEST_F(RasrTranscribe, EntriesThatAreNoRecordingsAreNamedAndTheRestTranscribed) {
    fs::create_directories("odd");
    put("odd/new\nline.wav", rasr_cli_test::pcmWav(rasr_test::speech(600, 16000, 3)));
    put("odd/bad\xff\xfe.wav", rasr_cli_test::pcmWav(rasr_test::speech(600, 16000, 4)));
    put("odd/phone.wav", rasr_cli_test::pcmWav(rasr_test::speech(1000, 8000, 5), 8000));
    put("odd/empty.wav", "");
    ASSERT_EQ(::mkfifo("odd/fifo.wav", 0600), 0);
    fs::create_symlink("/dev/zero", "odd/zero.wav");
    fs::create_symlink("loop.wav", "odd/loop.wav");
    fs::create_symlink("nowhere", "odd/gone.wav");
    const Outcome o = transcribe({"--format", "txt,json", "odd"});
    EXPECT_EQ(o.code, 1) << o.err;
    for (const char* named : {"odd/fifo.wav: unreadable audio: odd/fifo.wav: not a regular file",
                              "odd/zero.wav: unreadable audio: odd/zero.wav: not a regular file",
                              "odd/loop.wav: unreadable audio", "odd/gone.wav: unreadable audio",
                              "odd/empty.wav: unreadable audio", "5 failed"}) {
        EXPECT_NE(o.err.find(named), std::string::npos) << named << "\n" << o.err;
    }
    EXPECT_EQ(filesUnder("out"),
              (std::vector<std::string>{"out/odd/bad\xff\xfe.json", "out/odd/bad\xff\xfe.txt",
                                        "out/odd/new\nline.json", "out/odd/new\nline.txt",
                                        "out/odd/phone.json", "out/odd/phone.txt"}));
    EXPECT_NE(rasr_cli_test::readFile("out/odd/phone.json").find("\"audio_ms\":1000,"),
              std::string::npos);
    bool phone = false;
    for (const auto& c : emulator().connections()) {
        for (const std::string& t : c.texts) {
            phone |= t.find("pcm8k16bit") != std::string::npos &&
                     t.find("english_8k_general") != std::string::npos;
        }
    }
    EXPECT_TRUE(phone) << "the 8 kHz recording was not sent as 8 kHz audio";
    // A file named "-" is that file, not standard input (which is closed here).
    put("-", rasr_cli_test::pcmWav(rasr_test::speech(600, 16000, 6)));
    const Outcome dash = transcribe({"--", "-"});
    EXPECT_EQ(dash.code, 0) << dash.err;
    EXPECT_FALSE(rasr_cli_test::readFile("out/-.txt").empty());
}

// An output that cannot be written fails its input, which keeps none of its outputs; the other
// inputs are not affected.
TEST_F(RasrTranscribe, AnOutputThatCannotBeWrittenFailsItsInputAlone) {
    fs::create_directories("out/in/a/short.txt");  // the last of the formats cannot be renamed
    const Outcome o = transcribe({"in/a/short.wav", "in/b/short2.wav"});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("in/a/short.wav: output: cannot write out/in/a/short.txt: "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(filesUnder("out"),
              (std::vector<std::string>{"out/in/b/short2.json", "out/in/b/short2.srt",
                                        "out/in/b/short2.txt", "out/in/b/short2.vtt"}));
}

// Options and inputs that cannot work are refused before anything connects, with one line.
TEST_F(RasrTranscribe, ImpossibleRunsAreRefusedBeforeConnecting) {
    put("talk.json", rasr_cli_test::pcmWav(rasr_test::speech(600, 16000, 7)));
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--jobs", "0", "in"}, "--jobs takes a whole number from 1 to 1024"},
        {{"--jobs", "100000", "in"}, "--jobs takes a whole number from 1 to 1024"},
        {{"--jobs", "99999999999999999999", "in"}, "--jobs takes a whole number from 1 to 1024"},
        {{"--max-seconds", "99999999999999999999", "in"}, "--max-seconds takes a whole number"},
        {{"--format", "txt,junk", "in"}, "--format takes a list"},
        {{"--format", ",txt", "in"}, "--format takes a list"},
        {{"--format", "", "in"}, "--format takes a list"},
        {{"in", "in/a"}, "would write the same outputs"},
        {{"missing.wav"}, "missing.wav: no such file or directory"},
        // The recording itself would be replaced by its JSON.
        {{"--format", "json", "--out", ".", "talk.json"}, "would replace an input"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.back() + " " + k.says);
        const Outcome o = transcribe(k.args);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_NE(o.err.find(k.says), std::string::npos) << o.err;
    }
    EXPECT_TRUE(emulator().connections().empty());
    EXPECT_EQ(rasr_cli_test::readFile("talk.json").compare(0, 4, "RIFF"), 0);
}

}  // namespace
